/*
 * Measures the throughput of the logging path and prints one line per run. RunProfile does the
 * work: it installs a formatter and a device in the shared root, sets the level of a fresh node,
 * times a loop of Add calls and passes count and time to BenchResultLine, which takes the rate
 * from BenchRecordsPerSecond. The two entry functions differ in the profiles they feed to it. Each
 * run clears the directions of the one before, so a record reaches just the device under test.
 */
#include "QmLogV2/DefaultCfg/LogBench.h"

#include <algorithm>
#include <iostream>
#include <limits>

#include <QDir>
#include <QString>
#include <boost/make_shared.hpp>
#include <fmt/format.h>

#include "ESS/CppLocation.h"
#include "ESS/Exception.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/DefaultCfg/PrivateTempDir.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/LogLevel.h"
#include "QmLogV2/Output/CsvFormatter.h"
#include "QmLogV2/Output/DevNull.h"
#include "QmLogV2/Output/LogFileOutput.h"
#include "QmLogV2/Output/NullFormatter.h"
#include "QmLogV2/Tag.h"
#include "Utils/App/AppEntry.h"
#include "Utils/Qt/QtHelpers.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Time/Timers.h"

namespace QmLogV2
{
    namespace
    {
        enum Load : std::int32_t
        {
            CharFormat = 0,
            CharStr = 1,
            WCharStr = 2,
        };

        struct Profile
        {
            // Nonzero lowers the node's level, so that the timed records are turned away by the
            // level test.
            std::int32_t inactive;
            std::int32_t device; // 0: file
            std::int32_t format; // 0: CSV
            // A Load value held as a plain integer; a value outside the enumeration makes LoadName
            // raise.
            std::int32_t load;
            // Counts the timed records; the "Profile:" record is added on top of them.
            std::uint64_t count;

            std::string Text() const
            {
                return fmt::format("{} for load {}; dev {}; fmt {}", inactive == 0 ? "active" : "non-active",
                                   LoadName(), device == 0 ? "file" : "null", format == 0 ? "csv" : "null");
            }

            const char* LoadName() const
            {
                switch (load)
                {
                case CharFormat:
                    return "CharFormat";
                case CharStr:
                    return "CharStr";
                case WCharStr:
                    return "WCharStr";
                default:
                    throw ESS::NoReturnException(ESS_LOCATION);
                }
            }
        };

        const char* const c_benchDir = "bench-dir";

        void RunProfile(const Profile& profile)
        {
            LogRoot& root = Instance();
            Log node(RootNode(), "Bench", true, ChildrenDetach::Forbidden);
            // Made before the change: a file that cannot be opened raises, and
            // nothing may raise under the root's lock (the exception hooks log).
            const boost::shared_ptr<IFormatter> formatter =
                profile.format == 0 ? CreateCsvFormatter() : boost::make_shared<NullFormatter>();
            // If the file cannot be opened, the exception leaves here with the root's earlier
            // directions still in place.
            const boost::shared_ptr<IOutputDevice> device =
                profile.device == 0 ? CreateLogFileOutput(PrivateTempDir(QDir::tempPath()).toStdWString(), root).m_device
                                    : boost::make_shared<DevNull>();
            root.ChangeDirections([&](LogDirections& dirs) {
                dirs.Clear();
                dirs.Add(LogDirections::Direction(c_benchDir, formatter, device));
            });
            node.SetLevel(LevelToMask(profile.inactive != 0 ? 1 : 16), true);
            // Built before the timer starts, so formatting the description does not count as
            // logging time.
            const std::string text = profile.Text();
            node.Add(g_important, ("Profile: " + text).c_str());

            Utils::TimerTicks timer;
            timer.Reset();
            // The load is chosen once, outside the loops, so the choice adds nothing to the cost
            // of a record.
            switch (profile.load)
            {
            case CharFormat:
                for (std::uint64_t i = 0; i < profile.count; ++i)
                    node.Add(g_info, "loop {} value", i);
                break;
            // The same text as above but without an argument, so the difference between the two
            // loads is the cost of formatting.
            case CharStr:
                for (std::uint64_t i = 0; i < profile.count; ++i)
                    node.Add(g_info, "loop {} value");
                break;
            case WCharStr:
                for (std::uint64_t i = 0; i < profile.count; ++i)
                    node.Add(g_info, L"loop {} value");
                break;
            default:
                // An unknown load has already raised in profile.Text(), before the timer was
                // started.
                throw ESS::NoReturnException(ESS_LOCATION);
            }
            // Read before the result is put together and printed, which keeps console output out
            // of the measurement.
            const std::uint32_t elapsed = timer.Get();

            std::cout << BenchResultLine(profile.count, elapsed, text) << std::endl;
        }

        const Utils::AppEntryItem g_benchEntry("QmLogBenchV2", &QmLogBenchV2, true);
        const Utils::AppEntryItem g_benchLoopEntry("QmLogBenchLoopV2", &QmLogBenchLoopV2, true);
    }

    // Splits the division so that the multiplication by 1000 comes late. For 131072 records in 300
    // ms, whole is 436 and rest is 272, which gives 436000 + 906 = 436906.
    std::uint64_t BenchRecordsPerSecond(std::uint64_t count, std::uint32_t elapsedMs)
    {
        // count = whole * elapsedMs + rest; rest * 1000 fits, whole * 1000 may not.
        const std::uint64_t whole = count / elapsedMs;
        const std::uint64_t rest = count % elapsedMs;
        constexpr std::uint64_t c_max = std::numeric_limits<std::uint64_t>::max();
        // The second term is at most 999, as rest is below elapsedMs; with this limit on whole the
        // sum cannot wrap.
        if (whole > (c_max - 999) / 1000)
            return c_max;
        return whole * 1000 + rest * 1000 / elapsedMs;
    }

    std::string BenchResultLine(std::uint64_t count, std::uint32_t elapsedMs, const std::string& profile)
    {
        // This also keeps a zero time away from the division in BenchRecordsPerSecond.
        if (elapsedMs <= 99)
            return fmt::format("Too fast for profile '{}'", profile);
        // Capped before the cast to long below, which could otherwise turn a huge rate into a
        // negative number.
        const std::uint64_t rate =
            std::min<std::uint64_t>(BenchRecordsPerSecond(count, elapsedMs), std::numeric_limits<long>::max());
        const QString rateText = Utils::PrefixFormat(static_cast<long>(rate), 1000, 2, QStringLiteral("%1%2"));
        return fmt::format("{} rec/sec for profile '{}'; elapsed {} ms", rateText.toStdString(), profile, elapsedMs);
    }

    void RunBenchProfiles(const BenchCounts& counts)
    {
        // The rows give inactive, device, format, load and count. Each of the first five changes
        // one thing from the row before: file to null device, CSV to null formatter, formatted to
        // plain text, narrow to wide. The last repeats the first with disabled records; its
        // default count is 320 times larger, since a run of 99 ms or less yields no rate.
        const std::uint64_t n = counts.active;
        const Profile profiles[] = {
            {0, 0, 0, CharFormat, n}, {0, 1, 0, CharFormat, n}, {0, 1, 1, CharFormat, n},
            {0, 1, 1, CharStr, n},    {0, 1, 1, WCharStr, n},   {1, 0, 0, CharFormat, counts.inactive},
        };
        for (const Profile& profile : profiles)
            RunProfile(profile);
    }

    int QmLogBenchV2(const Utils::ArgStringList&)
    {
        RunBenchProfiles(BenchCounts());
        return 0;
    }

    int QmLogBenchLoopV2(const Utils::ArgStringList& args)
    {
        // Just a single argument is read as the count; with none, or with two or more, the loop
        // gets the largest value.
        const std::uint64_t count = args.size() == 1 ? LexicalCast<std::uint64_t>(args.front())
                                                     : std::numeric_limits<std::uint64_t>::max();
        RunProfile(Profile{0, 1, 0, WCharStr, count});
        return 0;
    }
}
