/*
 * Checks the platform tick counters, the conversion of a UTC breakdown to a time value, and the
 * call that changes the system date. Tick readings are taken between two readings of a reference
 * clock and must lie in that range, with wrapping at 32 bits allowed for. The date tests run in
 * death-test children: a helper builds a temporary directory, points Utils::ExeName at it, makes
 * the call and turns the outcome into an exit code, which the parent expects to be 0.
 */
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "Platform/PlatformTime.h"
#include "Support/FatalText.h"
#include "Utils/App/ExeName.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using testing::KilledBySignal;

    std::uint32_t MonotonicMs()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The seconds are widened to 64 bits before the multiplication, and only the finished sum
        // is cut to 32 bits, so the result wraps at 2^32 ms as the tick count does.
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    }

    // (value - low) fits in (high - low), all modulo 2^32.
    bool WithinWrapped(std::uint32_t low, std::uint32_t value, std::uint32_t high)
    {
        // Unsigned subtraction keeps this right across a wrap. With low 4294967290, value 3 and
        // high 10 it compares 9 with 16 and accepts; value 4294967289 gives 4294967295 and is
        // refused.
        return static_cast<std::uint32_t>(value - low) <= static_cast<std::uint32_t>(high - low);
    }

    TEST(PlatformTimeTest, TickCountIsMicrosecTickCountInMillisecondsModulo2To32)
    {
        for (int i = 0; i < 1000; ++i)
        {
            const std::int64_t before = Platform::GetSystemMicrosecTickCount();
            const Platform::dword ticks = Platform::GetSystemTickCount();
            const std::int64_t after = Platform::GetSystemMicrosecTickCount();
            ASSERT_LE(before, after);
            // Divide first, narrow second: cutting the microseconds to 32 bits before the division
            // would give another quotient once they pass 2^32. Bounds of 1999 and 2001
            // microseconds allow a tick of 1 or 2.
            ASSERT_TRUE(WithinWrapped(static_cast<std::uint32_t>(before / 1000), ticks,
                                      static_cast<std::uint32_t>(after / 1000)));
        }
    }

    // A stepped wall clock must not move timers: the ticks follow the monotonic clock.
    TEST(PlatformTimeTest, TickCountFollowsTheMonotonicClock)
    {
        const std::uint32_t before = MonotonicMs();
        const Platform::dword ticks = Platform::GetSystemTickCount();
        const std::uint32_t after = MonotonicMs();
        EXPECT_TRUE(WithinWrapped(before, ticks, after)) << before << " " << ticks << " " << after;
    }

    TEST(PlatformTimeTest, TmToUtcIsTheCalendarTimeOfAUtcBreakdown)
    {
        struct Case
        {
            int year, month, day, hour, minute, second;
            std::time_t expected;
        };
        // The -1 row is a real time, one second before the epoch, and must not be taken for an
        // error. The 2038 row is one more than a signed 32-bit value can hold.
        const Case cases[] = {
            {1970, 1, 1, 0, 0, 0, 0},
            {1969, 12, 31, 23, 59, 59, -1},
            {2000, 1, 1, 0, 0, 0, 946684800},
            {2024, 2, 29, 12, 34, 56, 1709210096},
            {2038, 1, 19, 3, 14, 8, 2147483648},
            {2024, 1, 32, 0, 0, 0, 1706745600}, // normalised to 1 February
        };
        for (const Case& c : cases)
        {
            std::tm tm{};
            tm.tm_year = c.year - 1900;
            tm.tm_mon = c.month - 1;
            tm.tm_mday = c.day;
            tm.tm_hour = c.hour;
            tm.tm_min = c.minute;
            tm.tm_sec = c.second;
            tm.tm_isdst = 1; // ignored for UTC
            EXPECT_EQ(c.expected, Platform::TmToUtc(&tm)) << c.year << "-" << c.month << "-" << c.day;
        }
    }

    TEST(PlatformTimeTest, TmToUtcOfNullIsFatal)
    {
        EXPECT_EXIT(Platform::TmToUtc(nullptr), KilledBySignal(SIGTERM), FatalText("timeptr"));
    }

    // A directory holding a stand-in executable, so that Utils::ExeName points
    // there; the script, when written, records its arguments beside it.
    class ChangeDateDir
    {
    public:
        ChangeDateDir()
        {
            // mkdtemp replaces the six X in place, so afterwards the pattern itself is the
            // directory's name.
            std::string pattern = testing::TempDir() + "ps_changedate_XXXXXX";
            const char* dir = ::mkdtemp(pattern.data());
            EXPECT_NE(nullptr, dir);
            m_dir = pattern;
            std::ofstream(Exe()) << "";
        }

        // The files go first because rmdir removes only an empty directory. Unlinking a name that
        // a test never created just fails, and the result is ignored.
        ~ChangeDateDir()
        {
            for (const char* name : {"/app", "/ChangeDate.sh", "/args"})
                ::unlink((m_dir + name).c_str());
            ::rmdir(m_dir.c_str());
        }

        std::string Exe() const { return m_dir + "/app"; }
        std::string Script() const { return m_dir + "/ChangeDate.sh"; }

        void WriteScript() const
        {
            // Each argument is written in its own brackets, so two arguments would read [a][b] and
            // cannot pass for one. The output goes to the directory part of $0, where RecordedArgs
            // looks.
            WriteScript("#!/bin/sh\n"
                        "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$(dirname \"$0\")/args\"\n",
                        0755);
        }

        void WriteScript(const std::string& text, mode_t mode) const
        {
            // The temporary stream is closed at the end of this statement, so the text is written
            // out before the mode changes. chmod sets the exact mode, whatever the umask is.
            std::ofstream(Script()) << text;
            ::chmod(Script().c_str(), mode);
        }

        // Gives an empty string when the script has not run, which matches no expected record.
        std::string RecordedArgs() const
        {
            std::ifstream in(m_dir + "/args");
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        // The process-wide record can be made once: only inside a death test's child.
        void InitExeName() const
        {
            std::string argv0 = Exe();
            // Laid out like main's argv: one argument, then a null pointer that the count of 1
            // leaves out.
            std::vector<char*> argv{argv0.data(), nullptr};
            Utils::ExeName::Init(1, argv.data(), "{", "}");
        }

    private:
        std::string m_dir;
    };

    // Each child makes and removes its own directory: in the "threadsafe"
    // style the parent's objects are not the child's.
    int ChangeDateWithScript()
    {
        const ChangeDateDir dir;
        dir.WriteScript();
        dir.InitExeName();
        // The script must get one argument, 030517092024: month 03, day 05, hour 17, minute 09,
        // year 2024. The 42 seconds do not appear in it.
        Platform::ChangeSystemDateTime(QDateTime(QDate(2024, 3, 5), QTime(17, 9, 42)));
        // Written before the call returned: the call waited for the script.
        return dir.RecordedArgs() == "[030517092024]" ? 0 : 1;
    }

    int ChangeDateWithoutScript()
    {
        const ChangeDateDir dir;
        dir.InitExeName();
        try
        {
            Platform::ChangeSystemDateTime(QDateTime(QDate(2024, 3, 5), QTime(17, 9)));
        }
        catch (const ESS::Exception& e)
        {
            // Exit codes tell the outcomes apart: 0 for the expected message, 2 for another
            // message, 1 when nothing was thrown.
            return Utils::WstringToUtf8(e.Message()) == "File not exists " + dir.Script() ? 0 : 2;
        }
        return 1;
    }

    struct UnstartableScript
    {
        const char* text;
        mode_t mode;
        const char* error;
    };

    int ChangeDateWithUnstartableScript(const UnstartableScript& c)
    {
        const ChangeDateDir dir;
        dir.WriteScript(c.text, c.mode);
        dir.InitExeName();
        try
        {
            Platform::ChangeSystemDateTime(QDateTime(QDate(2024, 3, 5), QTime(17, 9)));
        }
        catch (const ESS::Exception& e)
        {
            return Utils::WstringToUtf8(e.Message()) == "Cannot execute '" + dir.Script() + "': " + c.error ? 0 : 2;
        }
        return 1;
    }

    TEST(PlatformTimeTest, ChangeSystemDateTimeWithAScriptThatCannotStartThrows)
    {
        // The first script has a usable interpreter but no execute bit. The second may be
        // executed, but its interpreter is missing, so the error says no such file although the
        // script itself exists.
        const UnstartableScript cases[] = {
            {"#!/bin/sh\nexit 0\n", 0644, "Permission denied"},
            {"#!/nonexistent/ps-interpreter\n", 0755, "No such file or directory"},
        };
        // Each case gets a child of its own, since the executable's name can be set only once per
        // process.
        for (const UnstartableScript& c : cases)
            EXPECT_EXIT(std::_Exit(ChangeDateWithUnstartableScript(c)), testing::ExitedWithCode(0), "") << c.error;
    }

    TEST(PlatformTimeTest, ChangeSystemDateTimeRunsTheScriptBesideTheExecutableAndWaits)
    {
        // The helper returns before _Exit runs, so its directory object is destroyed and the files
        // removed; _Exit itself would run no destructors.
        EXPECT_EXIT(std::_Exit(ChangeDateWithScript()), testing::ExitedWithCode(0), "");
    }

    TEST(PlatformTimeTest, ChangeSystemDateTimeWithoutScriptThrowsFileNotExists)
    {
        EXPECT_EXIT(std::_Exit(ChangeDateWithoutScript()), testing::ExitedWithCode(0), "");
    }

    TEST(PlatformTimeTest, ChangeSystemDateTimeWithNullDateTimeIsFatal)
    {
        EXPECT_EXIT(Platform::ChangeSystemDateTime(QDateTime()), KilledBySignal(SIGTERM), FatalText("!dt.isNull()"));
    }
}
