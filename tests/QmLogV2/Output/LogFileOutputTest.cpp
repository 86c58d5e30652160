/*
 * Checks the plain file log device from creation to failure, and briefly the standard output and
 * null devices. Files are created in a temporary directory for each test, then fed either straight
 * through the device's Write() or through a Log whose records pass the root's directions. The root
 * always has an in-memory collector, so a test can see what the root reported when the file device
 * stopped. Some tests change limits of the whole process or need a child process, so their setup
 * and cleanup order matters.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QString>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QmLogV2/Log.h"
#include "QmLogV2/LogRoot.h"
#include "QmLogV2/Output/CsvFormatter.h"
#include "QmLogV2/Output/DevNull.h"
#include "QmLogV2/Output/FormatterCollector.h"
#include "QmLogV2/Output/LogCoutOutput.h"
#include "QmLogV2/Output/LogFileOutput.h"
#include "QmLogV2/Tag.h"
#include "Support/Gate.h"
#include "Utils/App/ExeName.h"
#include "Utils/Files/TextFileWriter.h"

namespace
{
    namespace fs = std::filesystem;
    using namespace QmLogV2;

    // The UTF-8 byte order mark. A newly made file begins with it, while an existing file that is
    // emptied does not.
    const std::string c_bom = "\xEF\xBB\xBF";
    const std::string c_pid = std::to_string(::getpid());
    // "log_yyMMdd_hhmmss_pid<pid>", then "(n)" from the second try on, then ".log".
    const std::string c_autoName = "log_\\d{6}_\\d{6}_pid" + c_pid + "(\\(\\d+\\))?\\.log";

    std::string ReadAll(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on return. Earlier content is replaced.
    void WriteAll(const fs::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // The search goes on one byte after each hit, so overlapping hits count as well: "aa" is found
    // twice in "aaa".
    std::size_t Count(const std::string& text, const std::string& part)
    {
        std::size_t n = 0;
        for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
            ++n;
        return n;
    }

    // A real root whose only direction is a collector: the other direction a
    // failing file device reports to.
    class LogFileOutputTest : public testing::Test
    {
    protected:
        LogFileOutputTest()
            : m_collector(boost::make_shared<FormatterCollector>()),
              m_root([this](LogRoot& root) {
                  root.ChangeDirections([this](LogDirections& dirs) {
                      // The collector keeps the records themselves, so the text side of this
                      // direction can go to DevNull.
                      dirs.Add(LogDirections::Direction("mem", m_collector, boost::make_shared<DevNull>()));
                  });
              })
        {
        }

        void SetUp() override
        {
            // No dot: a last component with an extension would name a file.
            std::string pattern = (fs::temp_directory_path() / "LogFileOutputTest-XXXXXX").string();
            // mkdtemp() replaces the X's in place, so it needs a writable buffer, and afterwards
            // the same string holds the real name.
            ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
            m_dir = pattern;
        }

        // Runs before the members are destroyed, so the root may still hold an open file in here.
        // POSIX allows an open file to be removed.
        void TearDown() override { fs::remove_all(m_dir); }

        LogFileOutputResult Create(const fs::path& path) { return CreateLogFileOutput(path.wstring(), m_root); }

        // Needed by tests that log through a Log: from here on a record goes to the file as a CSV
        // row and to the collector. Tests that call the device's Write() don't need it.
        void AddFileDirection(const LogFileOutputResult& res)
        {
            m_root.ChangeDirections([&](LogDirections& dirs) {
                dirs.Add(LogDirections::Direction("file", CreateCsvFormatter(), res.m_device));
            });
        }

        // In a child process: the executable's name can be set only once.
        [[noreturn]] void CreateBesideTheExecutable()
        {
            fs::create_directories(m_dir / "bin");
            WriteAll(m_dir / "bin" / "tool.so", "");
            std::string exe = (m_dir / "bin" / "tool.so").string();
            char* argv[] = {exe.data(), nullptr};
            Utils::ExeName::Init(1, argv, "{", "}");

            // The relative path must be resolved against the directory of the executable named
            // above, giving bin/logs/sub under m_dir, and not against the current directory.
            const LogFileOutputResult res = CreateLogFileOutput(L"logs/sub", m_root);
            const bool ok = fs::path(res.m_fileName).parent_path() == m_dir / "bin" / "logs" / "sub" &&
                            fs::is_regular_file(res.m_fileName);
            // Tells which file was made if the parent reports a wrong exit code; the parent
            // accepts any text here.
            std::fprintf(stderr, "file %s\n", res.m_fileName.c_str());
            // _Exit() below runs no destructors and returns to no TearDown(), so the child has to
            // clean up first.
            fs::remove_all(m_dir);
            std::_Exit(ok ? 0 : 1);
        }

        // The LogError records that start with text.
        std::size_t ErrorRecords(const std::wstring& text) const
        {
            std::size_t n = 0;
            // The path "R" is the root's own node, where the device's reports arrive. Each
            // comparison adds 0 or 1, and a record shorter than text simply compares unequal.
            for (const LogRecord& r : m_collector->Records())
                n += (r.Tag() == "LogError" && r.Path() == "R" && r.Text().compare(0, text.size(), text) == 0);
            return n;
        }

        // Must stay above m_root: the callback given to the root's constructor uses the collector,
        // which therefore has to be initialised first.
        boost::shared_ptr<FormatterCollector> m_collector;
        LogRoot m_root;
        fs::path m_dir;
    };

    TEST_F(LogFileOutputTest, NewFileStartsWithAMarkAndHoldsOneLinePerText)
    {
        const LogFileOutputResult res = Create(m_dir);
        EXPECT_EQ(fs::path(res.m_fileName).parent_path(), m_dir);
        EXPECT_TRUE(std::regex_match(fs::path(res.m_fileName).filename().string(), std::regex(c_autoName)))
            << res.m_fileName;

        // A cast to a reference throws if the device is of another type, so the test fails here
        // and doesn't go on with a null pointer.
        const auto& file = dynamic_cast<const LogFileOutputBase&>(*res.m_device);
        EXPECT_EQ(file.FileName(), res.m_fileName);
        EXPECT_EQ(file.Info(), fs::path(res.m_fileName).wstring());
        EXPECT_FALSE(file.LowDiskSpace());

        // The braces must come out unchanged: the device writes text and does not treat it as a
        // format string.
        res.m_device->Write(L"first {}");
        res.m_device->Write(L"caf\u00e9");
        res.m_device->Write(L"");
        // Flushed per text: visible before the device goes.
        EXPECT_EQ(ReadAll(res.m_fileName), c_bom + "first {}\ncaf\xC3\xA9\n\n");
    }

    // Every UTF-8 length; a lone surrogate and a value past U+10FFFF get the
    // text writer's own conversion, as any text did before.
    TEST_F(LogFileOutputTest, TextsAreWrittenAsTheWriterWouldEncodeThem)
    {
        const std::wstring texts[] = {
            L"a\u00e9\u0416\u20ac\U0001F600z",
            std::wstring(L"lone ") + static_cast<wchar_t>(0xD83D) + L" high",
            std::wstring(L"past ") + static_cast<wchar_t>(0x110000) + L" end",
        };
        const LogFileOutputResult res = Create(m_dir);
        const fs::path reference = m_dir / "reference.txt";
        {
            // Lives in a block of its own so that it is destroyed, and its file finished, before
            // that file is read.
            Utils::TextFileWriter writer(QString::fromStdString(reference.string()), false, true, false, "UTF-8");
            for (const std::wstring& text : texts)
            {
                res.m_device->Write(text);
                writer.Write(QString::fromStdWString(text), true);
            }
        }
        const std::string bytes = ReadAll(res.m_fileName);
        EXPECT_EQ(bytes.substr(0, 17), c_bom + "a\xC3\xA9\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80z\n");
        // Compares the whole files, which covers the two malformed texts without spelling out
        // their bytes.
        EXPECT_EQ(bytes, ReadAll(reference));
    }

    TEST_F(LogFileOutputTest, SameSecondClashGetsNumberedNames)
    {
        // One stem is used for all three files, so the names clash for certain and don't depend on
        // the clock staying within a second.
        const QString stem = LogFileOutputBase::AutoFileStem();
        std::vector<std::string> names;
        // The device is dropped at once, but its file remains, and that is enough to keep the name
        // taken.
        for (int i = 0; i < 3; ++i)
            names.push_back(fs::path(CreateLogFileOutput(m_dir.wstring(), m_root, stem).m_fileName).filename().string());
        const std::string s = stem.toStdString();
        EXPECT_EQ(names, (std::vector<std::string>{s + ".log", s + "(1).log", s + "(2).log"}));
    }

    TEST_F(LogFileOutputTest, PathWithAnExtensionNamesTheFileAndEmptiesIt)
    {
        fs::create_directories(m_dir / "a" / "b");
        const fs::path given = m_dir / "a" / "b" / "app.log";
        const fs::path expected = m_dir / "a" / "b" / ("app.log_pid" + c_pid);
        // Put under the final name, with the process id, because that is the file the device will
        // open.
        WriteAll(expected, "old content\n");

        const LogFileOutputResult res = Create(given);
        EXPECT_EQ(res.m_fileName, expected.string());
        res.m_device->Write(L"new");
        EXPECT_EQ(ReadAll(expected), "new\n"); // an existing file gets no mark
        // The path without the process id is only a pattern for the name; no file may appear
        // there.
        EXPECT_FALSE(fs::exists(given));
    }

    TEST_F(LogFileOutputTest, MissingDirectoryLevelsAreCreated)
    {
        // The first path has no extension, so all its levels are directories and the file gets an
        // automatic name. In the second only "made" is a directory, and "file.txt" names the file.
        for (const fs::path& dir : {m_dir / "x" / "y" / "z", m_dir / "made" / "file.txt"})
        {
            const LogFileOutputResult res = Create(dir);
            res.m_device->Write(L"t");
            EXPECT_TRUE(fs::is_regular_file(res.m_fileName)) << dir;
        }
        EXPECT_TRUE(fs::is_directory(m_dir / "x" / "y" / "z"));
        EXPECT_TRUE(fs::is_regular_file(m_dir / "made" / ("file.txt_pid" + c_pid)));
    }

    TEST_F(LogFileOutputTest, RelativeDirectoryLivesBesideTheExecutable)
    {
        // The executable's name is set once per process: a child of its own.
        EXPECT_EXIT(CreateBesideTheExecutable(), testing::ExitedWithCode(0), "");
    }

    TEST_F(LogFileOutputTest, UnnamableFileStopsTheDeviceReportsAndThrows)
    {
        // A regular file in the middle of the path: no directory can be made below it, so no file
        // name is ever settled and the messages carry an empty one.
        WriteAll(m_dir / "plain", "");
        testing::internal::CaptureStderr();
        std::wstring error;
        try
        {
            Create(m_dir / "plain" / "sub");
        }
        catch (const Utils::TextFileWriter::Error& e)
        {
            error = e.Message();
        }
        const std::string stderrText = testing::internal::GetCapturedStderr();

        EXPECT_EQ(error, L"Can't open file ");
        EXPECT_EQ(stderrText, "Logging will be stopped. Cannot write to log. File ''\n");
        // The same report goes to the root as well, where the collector must have it once.
        EXPECT_EQ(ErrorRecords(L"Logging will be stopped. Cannot write to log. File ''"), 1u);
    }

    // A write that fails for real: the file may not grow past a limit.
    class FailedWriteTest : public LogFileOutputTest
    {
    protected:
        void SetUp() override
        {
            LogFileOutputTest::SetUp();
            ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &m_savedLimit));
            // Without this, the first write past the limit would end the whole test program,
            // because that is what SIGXFSZ does by default.
            m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        }

        // Also runs when a test stops at an ASSERT, so the lowered limit can't leak into later
        // tests. The limit goes back before the signal handler, so no write can meet the limit
        // with the default handler in place.
        void TearDown() override
        {
            ::setrlimit(RLIMIT_FSIZE, &m_savedLimit);
            std::signal(SIGXFSZ, m_savedHandler);
            LogFileOutputTest::TearDown();
        }

        // Only the soft limit is lowered. The hard one stays as saved, which lets an unprivileged
        // process raise the soft limit again. The limit holds for every file this process writes,
        // not just the log.
        void LimitFileSize(rlim_t bytes)
        {
            rlimit limit = m_savedLimit;
            limit.rlim_cur = bytes;
            ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limit));
        }

        void Unlimit() { ::setrlimit(RLIMIT_FSIZE, &m_savedLimit); }

        rlimit m_savedLimit{};
        void (*m_savedHandler)(int) = nullptr;
    };

    TEST_F(FailedWriteTest, FailedWriteStopsTheDeviceForGoodAfterOneReport)
    {
        const LogFileOutputResult res = Create(m_dir);
        AddFileDirection(res);
        Log writer(m_root.RootNode(), "Writer", false, ChildrenDetach::Forbidden);
        // Read after the direction is added, so anything written by that step is already counted.
        const auto sizeBefore = fs::file_size(res.m_fileName);

        // Thirty texts of 50 characters or more are at least 1500 bytes, so the 300 allowed here
        // run out early in the loop.
        LimitFileSize(sizeBefore + 300);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 30; ++i)
            writer.Add(g_info, "record {} padded to make the row a good deal longer", i);
        Unlimit();
        const auto sizeStopped = fs::file_size(res.m_fileName);
        // Writing would work again now. That nothing more arrives shows the device doesn't try
        // again after its first failure.
        for (int i = 0; i < 10; ++i)
            writer.Add(g_info, "after the cause went away {}", i);
        const std::string stderrText = testing::internal::GetCapturedStderr();

        const std::string report = "Logging will be stopped. Cannot write to log. File '" + res.m_fileName + "'";
        EXPECT_EQ(stderrText, report + "\n");
        // Going through fs::path is just a way to turn the narrow report into the wide text that
        // records hold.
        EXPECT_EQ(ErrorRecords(fs::path(report).wstring()), 1u);
        // An upper bound only: how much of the row that failed is left in the file is not fixed by
        // this test.
        EXPECT_LE(sizeStopped, sizeBefore + 300);
        EXPECT_EQ(fs::file_size(res.m_fileName), sizeStopped);
        EXPECT_EQ(Count(ReadAll(res.m_fileName), "after the cause"), 0u);
        // The other directions kept every record.
        std::size_t kept = 0;
        for (const LogRecord& r : m_collector->Records())
            kept += r.Path() == "R.Writer" && r.Tag() == "Info";
        // 30 records before the limit was lifted and 10 after it: the stopped file must not cost
        // the collector any.
        EXPECT_EQ(kept, 40u);
    }

    TEST_F(LogFileOutputTest, TwoThreadsWriteWholeRows)
    {
        const LogFileOutputResult res = Create(m_dir);
        AddFileDirection(res);
        constexpr int c_records = 300;
        // Holds both threads until each may run, so that their writes overlap instead of one
        // finishing before the other starts.
        Gate start;
        auto write = [&](const char* name) {
            Log log(m_root.RootNode(), name, false, ChildrenDetach::Forbidden);
            // An ASSERT in a lambda leaves only the lambda. A thread that gives up here writes no
            // rows, and the count at the end fails as well.
            ASSERT_TRUE(start.WaitOpen());
            for (int i = 0; i < c_records; ++i)
                log.Add(g_info, "{} row {}", name, i);
        };
        std::thread a(write, "A");
        std::thread b(write, "B");
        start.Open();
        a.join();
        b.join();

        const std::string text = ReadAll(res.m_fileName);
        for (const std::string name : {"A", "B"})
        {
            // Runs from the path column to the line end, as in "| [R.A] | [Info] |A row 12", so a
            // row with text of the other thread inside it doesn't match.
            const std::regex row("\\| \\[R\\." + name + "\\] \\| \\[Info\\] \\|" + name + " row (\\d+)\n");
            int expected = 0;
            // The numbers found must be 0, 1, 2 and so on, which catches rows lost, doubled or out
            // of order within a thread. The order between the threads is left open.
            for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it)
                EXPECT_EQ(std::stoi((*it)[1]), expected++);
            EXPECT_EQ(expected, c_records) << name;
        }
    }

    TEST_F(LogFileOutputTest, PrivateFileIsNewOwnerOnlyAndPassesOverTakenNames)
    {
        const fs::path victim = m_dir / "victim";
        WriteAll(victim, "keep");
        const QString stem = LogFileOutputBase::AutoFileStem();
        const std::string s = stem.toStdString();
        // The first name is taken by a link to a file with content, the second by a directory. The
        // device must neither follow the link nor fail, but go on to "(2)".
        fs::create_symlink(victim, m_dir / (s + ".log"));
        fs::create_directory(m_dir / (s + "(1).log"));

        const LogFileOutputResult res = CreatePrivateLogFileOutput(QString::fromStdString(m_dir.string()), m_root, stem);
        EXPECT_EQ(fs::path(res.m_fileName), m_dir / (s + "(2).log"));
        res.m_device->Write(L"private");
        EXPECT_EQ(ReadAll(res.m_fileName), c_bom + "private\n");
        // Would differ if the link had been opened and written through.
        EXPECT_EQ(ReadAll(victim), "keep");
        struct stat st;
        // lstat() looks at the entry itself, so a link under this name would not pass with the
        // mode of its target.
        ASSERT_EQ(0, ::lstat(res.m_fileName.c_str(), &st));
        // The mask removes the file type bits; 0600 leaves reading and writing to the owner alone.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    TEST_F(LogFileOutputTest, PrivateFileOutsideAnExistingAbsoluteDirectoryThrows)
    {
        const std::string missing = (m_dir / "missing").string();
        // Empty and relative directories would put the file wherever the
        // current directory happens to be.
        for (const std::string& dir : {missing, std::string(), std::string("relative-dir")})
        {
            // Remains if nothing is thrown, and then the prefix check below fails.
            std::wstring error = L"<none>";
            try
            {
                CreatePrivateLogFileOutput(QString::fromStdString(dir), m_root);
            }
            catch (const Utils::TextFileWriter::Error& e)
            {
                error = e.Message();
            }
            // The name contains the time of the call, so only the start is checked: the directory
            // with its slash, or nothing for the empty one, then "log_". With position 0, rfind()
            // tests for a prefix and doesn't search further.
            const std::wstring prefix = L"Can't open file " + fs::path(dir.empty() ? "" : dir + "/").wstring();
            EXPECT_EQ(error.rfind(prefix + L"log_", 0), 0u) << dir << ": " << fs::path(error).string();
        }
        // Refusing the relative directory must also mean not creating it below the current one.
        EXPECT_FALSE(fs::exists("relative-dir"));
    }

    TEST(LogCoutOutputTest, EachTextIsALineOnStandardOutput)
    {
        LogCoutOutput cout;
        testing::internal::CaptureStdout();
        cout.Write(L"one");
        // Braces pass through here too, and the empty text below still gives a line.
        cout.Write(L"two {}");
        cout.Write(L"");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\ntwo {}\n\n");
        DevNull null;
        null.Write(L"dropped");
        EXPECT_EQ(null.Info(), L"");
    }
}
