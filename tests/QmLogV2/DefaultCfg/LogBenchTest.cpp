/*
 * Checks the log benchmark: the text of its result lines, the rate arithmetic behind them, and
 * what a run leaves in the log's directions, nodes and files. The pure functions are called
 * directly. The runs go through StartChild, which must come before the first use of the log
 * instance because that is when TMPDIR counts, and end in EndChild, which saves the buffered
 * output. State inside the child is judged there by Check; the parent then reads out.txt and the
 * log files from the shared scratch directory.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QmLogV2/DefaultCfg/LogBench.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Log.h"
#include "Support/ChildScratchDir.h"
#include "Support/RaiseLockProbe.h"
#include "Utils/Text/LexicalCastV2.h"

namespace LogBenchTests
{
    namespace
    {
        namespace fs = std::filesystem;
        using namespace QmLogV2;
        using RootLockProbe = RaiseLockProbe<ESS::Exception, Platform::MutexRecursive>;

        // A file that cannot be opened reads as an empty string, so a missing output shows up in
        // the caller's checks on the content.
        std::string ReadText(const fs::path& path)
        {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        // Splits at each newline and drops it: "a\nb\n" gives "a" and "b". For "a\nb" the loop
        // stops with start at 2 while the size is 3, so the check fails and "b" is left out. Empty
        // text gives no lines and passes.
        std::vector<std::string> Lines(const std::string& text)
        {
            std::vector<std::string> lines;
            std::size_t start = 0;
            for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start))
            {
                lines.push_back(text.substr(start, end - start));
                start = end + 1;
            }
            EXPECT_EQ(start, text.size()) << "unterminated last line";
            return lines;
        }

        // Each search resumes one character after the last match, so overlapping matches count
        // too: "aa" is found twice in "aaa".
        std::size_t Count(const std::string& text, const std::string& part)
        {
            std::size_t n = 0;
            for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
                ++n;
            return n;
        }

        // The speed of the machine decides the figures and which of the two forms is printed, so
        // both are accepted. The profile goes into the expression unescaped; it must hold no
        // character that is special in a regular expression.
        bool IsResultLine(const std::string& line, const std::string& profile)
        {
            const std::string quoted = "'" + profile + "'";
            return std::regex_match(line, std::regex("\\d+(\\.\\d\\d[KMGTP])? rec/sec for profile " + quoted +
                                                     "; elapsed \\d+ ms")) ||
                   line == "Too fast for profile " + quoted;
        }

        // In a child: a failed check ends it with its text on stderr.
        void Check(bool ok, const std::string& what)
        {
            if (ok)
                return;
            std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
            // Any status but 0 fails the parent's ExitedWithCode(0). The message is not lost, as
            // standard error is unbuffered.
            std::_Exit(1);
        }

        // The strings are taken by value because argv needs writable characters, which data()
        // gives for a non-const string.
        Utils::ArgStringList Args(std::vector<std::string> args)
        {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            return Utils::ArgStringList(static_cast<int>(argv.size()), argv.data());
        }

        TEST(LogBenchResultTest, RateTextForElapsedTimes)
        {
            const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
            struct Case
            {
                std::uint64_t count;
                std::uint32_t elapsed;
                std::string line;
            };
            // The rate is count * 1000 / elapsed, with decimal suffixes: 131072000 / 100 = 1310720
            // prints as 1.31M. Below 100 ms no rate is given. The digits are rounded, not cut:
            // 131072000 / 1962 is about 66805.3, printed as 66.81K. A rate under 1000, such as 5,
            // has neither decimals nor suffix.
            const Case cases[] = {
                {131072, 99, "Too fast for profile 'p'"},
                {131072, 100, "1.31M rec/sec for profile 'p'; elapsed 100 ms"},
                {131072, 999, "131.20K rec/sec for profile 'p'; elapsed 999 ms"},
                {131072, 1000, "131.07K rec/sec for profile 'p'; elapsed 1000 ms"},
                {131072, 1962, "66.81K rec/sec for profile 'p'; elapsed 1962 ms"},
                {5, 1000, "5 rec/sec for profile 'p'; elapsed 1000 ms"},
                // count * 1000 does not fit in 64 bits; the rate does.
                {max64, 0xFFFFFFFF, "4.29T rec/sec for profile 'p'; elapsed 4294967295 ms"},
            };
            for (const Case& c : cases)
                EXPECT_EQ(BenchResultLine(c.count, c.elapsed, "p"), c.line) << c.count << " in " << c.elapsed;

            // 2^64 - 1 is (2^32 - 1) * (2^32 + 1), so dividing by 0xFFFFFFFF leaves exactly
            // 4294967297, times 1000. Only a product wider than 64 bits gets this right.
            EXPECT_EQ(BenchRecordsPerSecond(max64, 0xFFFFFFFF), 4294967297000u);
            EXPECT_EQ(BenchRecordsPerSecond(max64, 100), max64); // too large: the largest value
        }

        TEST(LogBenchResultTest, LoopCountThatIsNoNumberThrows)
        {
            // The leading digits are not enough: the whole argument has to be a number.
            EXPECT_THROW(QmLogBenchLoopV2(Args({"12x"})), BadLexicalCast);
        }

        // The entries work on the process-wide root, so each scenario runs in a
        // child with its own TMPDIR and standard output in a file; the parent
        // reads what the child left.
        class LogBenchTest : public testing::Test
        {
        protected:
            // Only the owner, the parent, makes the directory; the child finds it already there.
            void SetUp() override
            {
                if (m_scratch.Owner())
                    fs::create_directory(m_dir / "tmp");
            }

            void StartChild() const
            {
                ::setenv("TMPDIR", (m_dir / "tmp").c_str(), 1);
                // The descriptor closes on exec, but its dup2 copy on standard output does not
                // inherit that flag.
                const int fd = ::open((m_dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                Check(fd >= 0 && ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO, "standard output to a file");
            }

            [[noreturn]] static void EndChild()
            {
                // _Exit does not flush stdio, and output to a file is fully buffered, so without
                // this the result lines would be lost.
                std::fflush(stdout);
                std::_Exit(0);
            }

            ChildScratchDir m_scratch{"LOG_BENCH_TEST_DIR", "LogBenchTest"};
            // Initialised from m_scratch, so it has to stay declared after it.
            const fs::path m_dir = m_scratch.Path();
        };

        // The directions text is compared whole: the second run must have replaced the first one's
        // bench-dir, and no early direction may remain. The next "Bench" node getting number 2
        // shows that each run took one number.
        TEST_F(LogBenchTest, LoopRunsOnNumberedNodesAndLeavesOnlyItsDirection)
        {
            EXPECT_EXIT(
                {
                    StartChild();
                    Check(QmLogBenchLoopV2(Args({"1000"})) == 0, "first run");
                    Check(QmLogBenchLoopV2(Args({"1000"})) == 0, "second run");
                    const std::wstring info = Instance().DirectionsInfo();
                    Check(info == L"id 'bench-dir'; formatter CsvFormatter; device DevNull",
                          "only bench-dir: " + Utils::WstringToUtf8(info));
                    const Log next(RootNode(), "Bench", true, ChildrenDetach::Forbidden);
                    Check(next.FullName() == "R.Bench-2", "the runs used Bench-0 and Bench-1: " + next.FullName());
                    EndChild();
                },
                testing::ExitedWithCode(0), "");

            // One line for each run, and nothing else on standard output after the redirect.
            const std::vector<std::string> lines = Lines(ReadText(m_dir / "out.txt"));
            ASSERT_EQ(lines.size(), 2u);
            for (const std::string& line : lines)
                EXPECT_TRUE(IsResultLine(line, "active for load WCharStr; dev null; fmt csv")) << line;
        }

        // The entry's profiles with small counts: the entry itself differs
        // only in its counts, and its 42 million records are a benchmark's
        // work, not a test's.
        TEST_F(LogBenchTest, SixProfilesPrintSixLinesAndTheFileProfilesWriteTheirRecords)
        {
            BenchCounts counts;
            // Records count from 0, so the last of these 1500 is "loop 1499 value", looked for
            // below.
            counts.active = 1500;
            counts.inactive = 4000;
            EXPECT_EXIT(
                {
                    StartChild();
                    RunBenchProfiles(counts);
                    const std::wstring info = Instance().DirectionsInfo();
                    Check(info.rfind(L"id 'bench-dir'; formatter CsvFormatter; device LogFileOutput '", 0) == 0 &&
                              info.find(L'\n') == std::wstring::npos,
                          "only bench-dir of the last profile: " + Utils::WstringToUtf8(info));
                    EndChild();
                },
                testing::ExitedWithCode(0), "");

            const std::vector<std::string> lines = Lines(ReadText(m_dir / "out.txt"));
            // In the order in which they are printed. The first and the last are the two that
            // write to a file, hence the indexes 0 and 5 below.
            const std::string profiles[] = {
                "active for load CharFormat; dev file; fmt csv",     "active for load CharFormat; dev null; fmt csv",
                "active for load CharFormat; dev null; fmt null",    "active for load CharStr; dev null; fmt null",
                "active for load WCharStr; dev null; fmt null",      "non-active for load CharFormat; dev file; fmt csv",
            };
            ASSERT_EQ(lines.size(), 6u);
            for (std::size_t i = 0; i < 6; ++i)
                EXPECT_TRUE(IsResultLine(lines[i], profiles[i])) << lines[i];

            // The early file and one file per file profile, in the private directory.
            std::string first;
            // Both stay empty if no file carries the matching profile record, and the searches
            // below then fail.
            std::string last;
            std::size_t files = 0;
            // Parent and child run under the same effective user id, so the parent can work out
            // the directory's name.
            for (const auto& entry : fs::directory_iterator(m_dir / "tmp" / ("sonvale-" + std::to_string(::geteuid()))))
            {
                ++files;
                // The files are told apart by the profile record inside them, not by their names.
                const std::string text = ReadText(entry.path());
                if (text.find("|Profile: " + profiles[0] + "\n") != std::string::npos)
                    first = text;
                if (text.find("|Profile: " + profiles[5] + "\n") != std::string::npos)
                    last = text;
            }
            EXPECT_EQ(files, 3u);
            EXPECT_NE(first.find("| [R.Bench-0] | [Important] |Profile: " + profiles[0] + "\n"), std::string::npos);
            EXPECT_EQ(Count(first, "| [R.Bench-0] | [Info] |loop "), counts.active);
            EXPECT_NE(first.find("| [R.Bench-0] | [Info] |loop 1499 value\n"), std::string::npos);
            EXPECT_NE(last.find("| [R.Bench-5] | [Important] |Profile: " + profiles[5] + "\n"), std::string::npos);
            // The 4000 non-active calls leave no record, while the profile record just checked
            // proves that the file did take output.
            EXPECT_EQ(Count(last, "|loop "), 0u);
        }

        // A file profile's file is opened before the root's lock is taken:
        // opening it may raise, and the exception hooks log.
        TEST_F(LogBenchTest, FileThatCannotOpenRaisesOutsideTheRootsLock)
        {
            // A path below a regular file cannot be opened, not even by root, so the test needs no
            // permission tricks.
            if (m_scratch.Owner())
                std::ofstream(m_dir / "blocker") << "a file where the temporary directory should be";
            // Instance() runs while TMPDIR is still usable. Were it first called after the change,
            // the early file would fail to open as well and could add a raise of its own to the
            // probe's results.
            EXPECT_EXIT(
                {
                    StartChild();
                    Instance(); // the early file, in the usable directory
                    ::setenv("TMPDIR", (m_dir / "blocker").c_str(), 1);
                    RootLockProbe probe(Instance().LogMutex());
                    BenchCounts counts;
                    counts.active = 1;
                    counts.inactive = 1;
                    bool thrown = false;
                    try
                    {
                        // The first of the six profiles writes to a file, so the run raises there.
                        RunBenchProfiles(counts);
                    }
                    catch (const ESS::Exception&)
                    {
                        thrown = true;
                    }
                    Check(thrown, "the file profile throws");
                    Check(probe.Results() == std::vector<bool>{true}, "one raise, with the root's lock free");
                    EndChild();
                },
                testing::ExitedWithCode(0), "");
        }
    }
}
