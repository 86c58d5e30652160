/*
 * Runs the LogEntries program as a child process and checks its exit code, its standard output and
 * the files it leaves behind. Each test has a temporary directory of its own, which holds the
 * child's TMPDIR, the captured output and the logs to decode. Run() starts the child, waits for it
 * and gathers all three results, so the tests only compare values. Input logs are scrambled by a
 * test helper, which keeps the decoder's check apart from the library's own writer.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/ChildSignals.h"
#include "Support/LogzText.h"
#include "Support/ScopedTempDir.h"

extern char** environ;

namespace
{
    namespace fs = std::filesystem;
    using testing::IsEmpty;

    // Binary mode keeps the bytes as they are, such as "\r\n" and a leading byte order mark. A
    // file that cannot be opened reads as an empty string.
    std::string ReadText(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Counts line ends, so a last line without one is not counted: "a\nb" gives 1.
    std::size_t LineCount(const std::string& text)
    {
        std::size_t n = 0;
        for (const char c : text)
            n += c == '\n';
        return n;
    }

    // Runs the program with TMPDIR in its own directory.
    class LogEntriesTest : public testing::Test
    {
    protected:
        struct Result
        {
            // Exit codes lie between 0 and 255, so this value cannot be mistaken for one.
            int code = -1000; // the exit code; -1000 when it did not exit normally
            std::string out;
            std::vector<std::string> tmpFiles; // files left under the run's TMPDIR
        };

        Result Run(std::vector<std::string> args)
        {
            args.insert(args.begin(), LOG_ENTRIES_PROGRAM);
            std::vector<char*> argv;
            // argv points into the strings of args, which must not change from here until the
            // spawn.
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);

            // The inherited TMPDIR is skipped below, so the child sees just this one.
            std::vector<std::string> envText{"TMPDIR=" + (m_dir / "tmp").string()};
            for (char** e = environ; *e != nullptr; ++e)
                if (std::strncmp(*e, "TMPDIR=", 7) != 0)
                    envText.emplace_back(*e);
            // Pointers are taken only once envText is complete, because its growth could move the
            // strings.
            std::vector<char*> envp;
            for (std::string& e : envText)
                envp.push_back(e.data());
            envp.push_back(nullptr);

            const fs::path outFile = m_dir / "out.txt";
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // Truncation keeps the output of an earlier Run() in the same test out of this result.
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
            pid_t pid = 0;
            const ChildSignalsAttr attr;
            // posix_spawn returns the error number itself, which is why err and not errno goes to
            // strerror.
            const int err = ::posix_spawn(&pid, argv[0], &actions, attr.Get(), argv.data(), envp.data());
            posix_spawn_file_actions_destroy(&actions);
            Result result;
            EXPECT_EQ(err, 0) << std::strerror(err);
            if (err != 0)
                return result;
            int status = 0;
            // The child has to end before its output and its temporary files are looked at, or
            // both could be incomplete.
            EXPECT_EQ(::waitpid(pid, &status, 0), pid);
            if (WIFEXITED(status))
                result.code = WEXITSTATUS(status);
            result.out = ReadText(outFile);
            for (const auto& entry : fs::recursive_directory_iterator(m_dir / "tmp"))
                if (!entry.is_directory())
                    result.tmpFiles.push_back(entry.path().string());
            return result;
        }

        // A scrambled log written here, apart from the library's writer.
        void WriteScrambled(const fs::path& path, const std::string& text)
        {
            // The stream is a temporary, so the file is flushed and closed by the end of this
            // statement, before a later Run() reads it.
            std::ofstream(path, std::ios::binary) << LogzText::Scramble(text);
        }

        // The walk in Run() throws if this directory does not exist.
        void SetUp() override { fs::create_directories(m_dir / "tmp"); }

        // Has to stay above m_dir, which is initialised from it. Members are built in the order
        // they are declared.
        ScopedTempDir m_temp;
        const fs::path m_dir{m_temp.Path().string()};
    };

    TEST_F(LogEntriesTest, ListingNamesEveryEntry)
    {
        const Result res = Run({});
        EXPECT_EQ(res.code, 0);
        EXPECT_THAT(res.tmpFiles, IsEmpty());
        // The line ends on both sides make this a whole-line match, so the line for "LogDecrPath"
        // cannot pass for "LogDecr".
        for (const char* name : {"LogDecr", "LogDecrPath", "QmLogBenchV2", "QmLogBenchLoopV2"})
            EXPECT_NE(res.out.find("\n    " + std::string(name) + "\n"), std::string::npos) << name << res.out;
    }

    TEST_F(LogEntriesTest, DecoderEntriesRunByName)
    {
        fs::create_directory(m_dir / "logs");
        const std::string text = "time|thread|path|tag|data\r\nrow\r\n";
        WriteScrambled(m_dir / "logs" / "log_a.log", text);

        Result res = Run({"LogDecr", (m_dir / "logs" / "log_a.log").string()});
        EXPECT_EQ(res.code, 0);
        EXPECT_THAT(res.tmpFiles, IsEmpty());
        EXPECT_EQ(res.out, "File saved as " + (m_dir / "logs" / "log_a_dc.log").string() + "\n");
        EXPECT_EQ(ReadText(m_dir / "logs" / "log_a_dc.log"), "\xEF\xBB\xBF" + text);

        // The directory now also holds log_a_dc.log from the first run. The expected output names
        // log_a.log alone, so decoded files are not taken as input again.
        res = Run({"LogDecrPath", (m_dir / "logs").string()});
        EXPECT_EQ(res.code, 0);
        EXPECT_EQ(res.out, "File log_a.log saved as " + (m_dir / "logs" / "log_a_dc.log").string() + "\n");

        // One file without the scrambled header is enough to turn the exit code of the directory
        // run into 1.
        std::ofstream(m_dir / "logs" / "plain.log") << "plain text\n";
        res = Run({"LogDecrPath", (m_dir / "logs").string()});
        EXPECT_EQ(res.code, 1);
        EXPECT_THAT(res.tmpFiles, IsEmpty());
        EXPECT_NE(res.out.find("Error: Bad header\n"), std::string::npos) << res.out;
    }

    // "QmLogBenchV2" runs the benchmark's full size: the listing shows that
    // name, and the bench tests run its profiles with small counts.
    TEST_F(LogEntriesTest, BenchLoopRunsByName)
    {
        const Result res = Run({"QmLogBenchLoopV2", "1000"});
        EXPECT_EQ(res.code, 0);
        EXPECT_THAT(res.tmpFiles, IsEmpty());
        EXPECT_EQ(LineCount(res.out), 1u) << res.out;
        EXPECT_NE(res.out.find("for profile 'active for load WCharStr; dev null; fmt csv'"), std::string::npos)
            << res.out;
    }
}
