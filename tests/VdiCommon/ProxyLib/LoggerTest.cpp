/*
 * Tests the time stamp's format and the file logger, using real files in temporary directories.
 * What the logger reports about itself is expected in SystemLogRecorder's list: one info message
 * for an opened file, one warning for a refused one, and one warning for the first failed write,
 * however many follow. That list is reached through the class and not through an object, so the
 * test that loops over cases empties it before each. The failing write on an open file is tried in
 * a child process, because it changes the signal handling and file-size limit of the whole
 * process.
 */
#include "VdiCommon/ProxyLib/utils/logger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Support/ChildScratchDir.h"
#include "Support/ScopedTempDir.h"
#include "VdiCommon/ProxyLib/SystemLogRecorder.h"

namespace ProxyLogger
{
    using Message = SystemLogRecorder::Message;
    using testing::ElementsAre;
    using testing::IsEmpty;
    using testing::MatchesRegex;

    // A fixed stamp in the logger's own format, so that whole lines can be compared exactly.
    constexpr char c_stamp[] = "09:05:07.042 24/03/03";

    // A file that is missing or cannot be opened gives "", just as an empty one does, so a result
    // of "" alone does not prove that the file exists.
    std::string Contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // std::tm counts years from 1900 and months from 0, so 2024 and 3 are stored as 124 and 2. The
    // weekday, day of the year and daylight-saving fields stay zero, so the result suits only
    // formatting that leaves them out.
    std::tm LocalTime(int year, int month, int day, int hour, int minute, int second)
    {
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        return local;
    }

    struct StampCase
    {
        std::tm local;
        int milliseconds;
        const char* expected;
    };

    TEST(DateTimeHelperTest, StampIsTimeThenTwoDigitDate)
    {
        // The cases cover the padding: 42 ms becomes .042 and the year 2009 becomes 09. The year
        // 1999 is written with all four digits, which also makes that stamp longer than the
        // others.
        const std::vector<StampCase> cases = {
            {LocalTime(2024, 3, 3, 9, 5, 7), 42, "09:05:07.042 24/03/03"},
            {LocalTime(2009, 12, 31, 23, 59, 59), 999, "23:59:59.999 09/12/31"},
            {LocalTime(2000, 1, 1, 0, 0, 0), 0, "00:00:00.000 00/01/01"},
            {LocalTime(1999, 7, 15, 12, 30, 1), 5, "12:30:01.005 1999/07/15"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Utils::DateTimeHelper::Format(c.local, c.milliseconds), c.expected);
    }

    TEST(DateTimeHelperTest, LocalTimeHasTheStampsShape)
    {
        // The current time is unknown, so only its shape is checked. Seconds may start with 6
        // because a leap second is 60. MatchesRegex compares the whole string, so extra text at
        // either end fails.
        EXPECT_THAT(Utils::DateTimeHelper::GetLocalTime(),
                    MatchesRegex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} [0-9]{2}/[01][0-9]/[0-3][0-9]"));
    }

    class LoggerTest : public testing::Test
    {
    protected:
        std::string PathIn(const std::string& name) const { return (m_dir.Path() / name).string(); }

        // As a member it exists before a test body creates its Logger and outlives it, so the
        // message about opening is caught as well.
        SystemLogRecorder m_recorder;
        ScopedTempDir m_dir;
    };

    TEST_F(LoggerTest, WritesEachStampedRecordToTheFileAtOnce)
    {
        const std::string path = PathIn("proxy.log");
        Utils::Logger logger(path);
        logger.Write(c_stamp, "first record");
        // Read while the logger lives: each record is flushed by itself.
        EXPECT_EQ(Contents(path), std::string(c_stamp) + " first record\n");
        logger.Write(c_stamp, "second");
        EXPECT_EQ(Contents(path), std::string(c_stamp) + " first record\n" + c_stamp + " second\n");
        // The list must match exactly, so successful writes add nothing to the system log.
        EXPECT_THAT(SystemLogRecorder::Messages(),
                    ElementsAre(Message(LOG_INFO, "Logger opened file: '" + path + "'")));

        struct stat status;
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        // The file did not exist before, so these are the permissions the logger created it with;
        // the mask removes the file-type bits.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }

    TEST_F(LoggerTest, RecordWithoutStampGetsTheCurrentOne)
    {
        const std::string path = PathIn("proxy.log");
        Utils::Logger logger(path);
        logger.Write("now");
        // Twelve characters for a time such as 09:05:07.042 and eight for a date such as 24/03/03.
        EXPECT_THAT(Contents(path), MatchesRegex("[0-9:.]{12} [0-9/]{8} now\n"));
    }

    TEST_F(LoggerTest, OpeningEmptiesTheUsersOwnFile)
    {
        const std::string path = PathIn("proxy.log");
        // The unnamed stream closes at the end of the statement, so the text is in the file before
        // the logger opens it.
        std::ofstream(path) << "left by an earlier process\n";
        Utils::Logger logger(path);
        // Read before the first write, to show that opening alone empties the file.
        EXPECT_EQ(Contents(path), "");
        logger.Write(c_stamp, "new");
        EXPECT_EQ(Contents(path), std::string(c_stamp) + " new\n");
    }

    // What lies at the log's path, and what must stay untouched.
    struct Planted
    {
        std::string path;
        std::string victim; // a file that must keep its contents; empty for none
        // The loop that runs the cases closes it; -1 means that there is no reader.
        int readerFd = -1;  // the FIFO's reader, which must get nothing
    };

    struct RefusedCase
    {
        const char* name;
        // Gets a new, empty directory. The functions report with EXPECT and carry on, because
        // gtest's ASSERT macros work only in functions that return void.
        std::function<Planted(const std::string& dir)> plant;
    };

    constexpr char c_kept[] = "kept\n";

    TEST_F(LoggerTest, RefusesWhatIsNotTheUsersOwnRegularFileAndReportsEachProblemOnce)
    {
        const std::vector<RefusedCase> cases = {
            {"link to a file",
             [](const std::string& dir)
             {
                 std::ofstream(dir + "/target") << c_kept;
                 EXPECT_EQ(::symlink((dir + "/target").c_str(), (dir + "/proxy.log").c_str()), 0);
                 return Planted{dir + "/proxy.log", dir + "/target"};
             }},
            {"hard link to a file",
             [](const std::string& dir)
             {
                 // A hard link is a regular file of the same user, so refusing symbolic links or
                 // checking type and owner would not catch it; its link count of 2 gives it away.
                 std::ofstream(dir + "/target") << c_kept;
                 EXPECT_EQ(::link((dir + "/target").c_str(), (dir + "/proxy.log").c_str()), 0);
                 return Planted{dir + "/proxy.log", dir + "/target"};
             }},
            {"dangling link",
             [](const std::string& dir)
             {
                 // An open that followed the link and was allowed to create files would make
                 // "absent" and succeed, and the expected warnings would be missing.
                 EXPECT_EQ(::symlink((dir + "/absent").c_str(), (dir + "/proxy.log").c_str()), 0);
                 return Planted{dir + "/proxy.log", ""};
             }},
            {"FIFO without a reader",
             [](const std::string& dir)
             {
                 // A blocking open for writing waits until a reader comes, so a logger that opened
                 // the FIFO that way would hang the test here.
                 EXPECT_EQ(::mkfifo((dir + "/proxy.log").c_str(), 0600), 0);
                 return Planted{dir + "/proxy.log", ""};
             }},
            {"FIFO with a reader",
             [](const std::string& dir)
             {
                 EXPECT_EQ(::mkfifo((dir + "/proxy.log").c_str(), 0600), 0);
                 Planted planted{dir + "/proxy.log", ""};
                 // O_NONBLOCK lets the read end open before there is a writer. With this reader
                 // present even a non-blocking open for writing succeeds, so the refusal has to
                 // come from looking at the file's type.
                 planted.readerFd = ::open(planted.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                 EXPECT_GE(planted.readerFd, 0);
                 return planted;
             }},
            {"directory",
             [](const std::string& dir)
             {
                 EXPECT_EQ(::mkdir((dir + "/proxy.log").c_str(), 0700), 0);
                 return Planted{dir + "/proxy.log", ""};
             }},
            {"missing folder",
             [](const std::string& dir) {
                 return Planted{dir + "/missing/proxy.log", ""};
             }},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Each case needs its own directory, since they all plant the name proxy.log.
            ScopedTempDir dir;
            const Planted planted = c.plant(dir.Path().string());
            SystemLogRecorder::Messages().clear();
            {
                // The logger is gone before the checks, so anything it did while being destroyed
                // would count too.
                Utils::Logger logger(planted.path);
                logger.Write(c_stamp, "first");
                logger.Write(c_stamp, "second");
            }
            // Two writes fail but one warning is expected: the second failure must stay silent.
            EXPECT_THAT(SystemLogRecorder::Messages(),
                        ElementsAre(Message(LOG_WARNING, "Logger cannot open file: '" + planted.path + "'"),
                                    Message(LOG_WARNING, "Logger cannot write to file " + planted.path)));
            if (!planted.victim.empty())
            {
                EXPECT_EQ(Contents(planted.victim), c_kept);
            }
            if (planted.readerFd >= 0)
            {
                char byte;
                // With the logger gone, read gives 0 for a FIFO without a writer, or -1 on an
                // error; 1 would mean that a record's byte got through.
                EXPECT_LE(::read(planted.readerFd, &byte, 1), 0);
                ::close(planted.readerFd);
            }
        }
    }

    TEST_F(LoggerTest, RefusesAnotherUsersFileAndLeavesItAsItWas)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root can give a file to another user";
        const std::string path = PathIn("proxy.log");
        std::ofstream(path) << c_kept;
        // Root may open the file whatever its owner and mode, so the system would not refuse it;
        // the logger has to notice the foreign owner itself.
        ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
        {
            Utils::Logger logger(path);
            logger.Write(c_stamp, "first");
            logger.Write(c_stamp, "second");
        }
        EXPECT_THAT(SystemLogRecorder::Messages(),
                    ElementsAre(Message(LOG_WARNING, "Logger cannot open file: '" + path + "'"),
                                Message(LOG_WARNING, "Logger cannot write to file " + path)));
        EXPECT_EQ(Contents(path), c_kept);
    }

    // A write that fails on an opened file (the file-size limit makes it
    // fail) is reported once; run in a child, which alone gets the limit.
    TEST(LoggerDeathTest, FailedWriteOfAnOpenFileIsReportedOnce)
    {
        // Made outside the child's statement, because std::exit skips the destructors of the
        // locals in there.
        const ChildScratchDir scratch("SONSHIM_LOGGER_SCRATCH", "sonshim-logger");
        const std::string path = (scratch.Path() / "proxy.log").string();
        // Ignoring SIGXFSZ turns a write over the limit into an error instead of the process's
        // death. The logger opens its file first, then the limit drops to 0, so the open succeeds
        // and both writes fail. Only the soft limit is lowered, which allows it to be raised
        // again. The exit code is the number of write warnings, so two failed writes must end in
        // 1.
        EXPECT_EXIT(
            {
                ::signal(SIGXFSZ, SIG_IGN);
                SystemLogRecorder recorder;
                Utils::Logger logger(path);
                rlimit limit{};
                ::getrlimit(RLIMIT_FSIZE, &limit);
                rlimit noWrites = limit;
                noWrites.rlim_cur = 0;
                ::setrlimit(RLIMIT_FSIZE, &noWrites);
                logger.Write(c_stamp, "first");
                logger.Write(c_stamp, "second");
                // The test's capture of this output is a file too.
                ::setrlimit(RLIMIT_FSIZE, &limit);
                int failures = 0;
                for (const auto& message : SystemLogRecorder::Messages())
                {
                    // The priority is printed as a number: in the expected output 6 is LOG_INFO
                    // and 4 is LOG_WARNING.
                    std::fprintf(stderr, "%d %s\n", message.first, message.second.c_str());
                    // rfind with position 0 looks only at the start of the text, so this counts
                    // messages that begin with the phrase.
                    failures += message.second.rfind("Logger cannot write", 0) == 0 ? 1 : 0;
                }
                std::exit(failures);
            },
            testing::ExitedWithCode(1), "6 Logger opened file: '.*'\n4 Logger cannot write to file .*proxy\\.log\n");
    }
}
