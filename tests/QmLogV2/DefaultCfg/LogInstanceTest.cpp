/*
 * Checks the process-wide log instance from its first use: the early file and the memory store it
 * sets up, the private directory that holds the file, the redirected debug log, the deferred
 * initialisation and the removal of the early file. A typical test sets TMPDIR in a child,
 * triggers the instance through Instance, RootNode or Collector, checks records and directions
 * there and leaves with _Exit; the parent then inspects files and modes. The last test needs no
 * child, since it configures a root of its own.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/DevNull.h"
#include "QmLogV2/Output/FormatterCollector.h"
#include "QmLogV2/Output/LogFileOutput.h"
#include "QmLogV2/Tag.h"
#include "Support/ChildScratchDir.h"
#include "Support/Gate.h"
#include "Support/LogTestRoot.h"
#include "Support/PlainUser.h"
#include "Support/RaiseLockProbe.h"
#include "Support/ScopedEnvVar.h"
#include "Support/ScopedTempDir.h"
#include "Utils/App/DelayInit.h"
#include "Utils/App/ExeName.h"
#include "Utils/Files/DebugLogFile.h"
#include "Utils/Files/TextFileWriter.h"
#include "Utils/Text/StringConv.h"

namespace
{
    namespace fs = std::filesystem;
    using namespace QmLogV2;

    // The UTF-8 byte order mark, expected once, ahead of the column header.
    const std::string c_bom = "\xEF\xBB\xBF";
    const char* const c_dirVar = "LOG_INSTANCE_TEST_DIR";
    // The name the early log's directory should get. It depends on the effective user, which
    // parent and child share.
    const std::string c_private = "sonvale-" + std::to_string(::geteuid());

    std::string ReadAll(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void WriteAll(const fs::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // lstat looks at the entry itself, so a link is not taken for its target. The mask keeps the
    // set-id and sticky bits, so a match with 0700 rules them out too. The failure value 0xFFFF
    // lies above 07777 and can match no real mode.
    unsigned Mode(const fs::path& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
    }

    // Every log file under dir, at any depth.
    std::vector<fs::path> LogFiles(const fs::path& dir)
    {
        // The iterator does not descend into linked directories, so a log written through a
        // planted link would be missing from the list. The order is unspecified; callers check
        // that there is exactly one file before they use files[0].
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().extension() == ".log")
                files.push_back(entry.path());
        return files;
    }

    // In a child: a failed check ends the child with its text on stderr.
    void Check(bool ok, const std::string& what)
    {
        if (ok)
            return;
        std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
        std::_Exit(1);
    }

    // Creates the instance if nothing has yet, so TMPDIR must be set first. The direction is
    // looked up inside ChangeDirections and the shared pointer copied out, which keeps the
    // collector alive after the callback. A missing direction and a formatter of another type both
    // end the child.
    boost::shared_ptr<FormatterCollector> Collector()
    {
        boost::shared_ptr<FormatterCollector> collector;
        Instance().ChangeDirections([&](LogDirections& dirs) {
            if (const LogDirections::Direction* pDir = dirs.Find("mem-store"))
                collector = boost::dynamic_pointer_cast<FormatterCollector>(pDir->m_formatter);
        });
        Check(collector != nullptr, "a collector in mem-store");
        return collector;
    }

    // Path, tag and text must all match in the same record; the text is compared whole.
    bool HasRecord(const FormatterCollector& collector, const std::string& path, const std::string& tag,
                   const std::wstring& text)
    {
        for (const LogRecord& r : collector.Records())
            if (r.Path() == path && r.Tag() == tag && r.Text() == text)
                return true;
        return false;
    }

    // The log instance exists once per process, so every scenario runs in a
    // child (a death-test child re-runs the test body). The child finds the
    // parent's scratch directory through the environment and uses a folder of
    // it as TMPDIR; files are prepared by the parent only (m_owner), and the
    // parent inspects what the child left.
    class LogInstanceTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            if (m_owner)
            {
                fs::create_directory(m_dir / "tmp");
            }
        }

        // Has to come before the first touch of the instance: the early file is opened while the
        // root is being made, and a later change of TMPDIR would not move it.
        static void UseTempDir(const fs::path& dir) { ::setenv("TMPDIR", dir.c_str(), 1); }

        ChildScratchDir m_scratch{c_dirVar, "LogInstanceTest"};
        // This and m_owner are initialised from m_scratch and so must stay declared after it.
        const fs::path m_dir = m_scratch.Path();
        const bool m_owner = m_scratch.Owner();
    };

    // The child looks at the store and the directions, the parent at the file. An empty list after
    // "before:" in the store's first record shows that nothing was logged ahead of the first
    // switch.
    TEST_F(LogInstanceTest, DefaultDirectionsKeepEveryRecordFromTheFirstOne)
    {
        EXPECT_EXIT(
            {
                UseTempDir(m_dir / "tmp");
                LogRoot& root = Instance();
                Check(&RootNode() == &root.RootNode(), "RootNode is the root's R");
                RootNode().Add(g_info, "hello {}", 42);
                const auto collector = Collector();
                Check(collector->Records().front().Text().rfind(L"Log directins switch\nbefore:\n\nafter:\n", 0) == 0,
                      "the collector starts with the first switch");
                Check(HasRecord(*collector, "R", "Info", L"hello 42"), "records reach the collector");
                root.ChangeDirections([](LogDirections&) {}); // the same devices: no second header
                const std::wstring info = root.DirectionsInfo();
                Check(info.find(L"id 'tmp-file'; formatter CsvFormatter; device LogFileOutput '") == 0, "tmp-file first");
                Check(info.find(L"\nid 'mem-store'; formatter FormatterCollector 'stored ") != std::wstring::npos,
                      "mem-store second");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");

        const fs::path privateDir = m_dir / "tmp" / c_private;
        // 0700 and 0600 hold whatever the umask is: nobody but the owner gets access.
        EXPECT_EQ(Mode(privateDir), 0700u);
        const std::vector<fs::path> files = LogFiles(m_dir / "tmp");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].parent_path(), privateDir);
        EXPECT_EQ(Mode(files[0]), 0600u);
        // A newline inside a record's text becomes a new line that starts with four separators.
        // With the five columns of the header, the continued text thus still stands in the last
        // one, data.
        const std::string text = ReadAll(files[0]);
        EXPECT_EQ(text.rfind(c_bom + "time|thread|path|tag|data\n", 0), 0u) << text;
        // The header begins right after the mark, so a search from one character further on finds
        // only a second header. The change of directions that kept the same devices must not have
        // written one.
        EXPECT_EQ(text.find("time|thread", c_bom.size() + 1), std::string::npos) << text;
        // The first switch, listing the two new directions on continuation lines.
        EXPECT_NE(text.find("| [R] | [LogInfo] |Log directins switch\n||||before:\n||||after:\n||||id 'tmp-file'"),
                  std::string::npos)
            << text;
        // Every level is on until options are set: R's own creation record too.
        EXPECT_NE(text.find("| [R] | [LogInfo] |ctor("), std::string::npos) << text;
        EXPECT_NE(text.find("| [R] | [Info] |hello 42\n"), std::string::npos) << text;
    }

    // The braces in the line must come through untouched: text from the debug log is data, not a
    // format string with a missing argument.
    TEST_F(LogInstanceTest, DebugLogLinesBecomeVerbatimRecords)
    {
        EXPECT_EXIT(
            {
                UseTempDir(m_dir / "tmp");
                Instance();
                Utils::DebugLogFile::Write(std::wstring(L"line {} stays"), true);
                Check(HasRecord(*Collector(), "R.UtilsDebugLog", "Info", L"line {} stays"), "the redirected line");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");

        // The redirected line must not have gone to a debug log file of its own as well.
        for (const auto& entry : fs::recursive_directory_iterator(m_dir / "tmp"))
            EXPECT_EQ(entry.path().filename().string().rfind("debug_log_", 0), std::string::npos) << entry.path();
    }

    // The redirect takes the root's mutex after the debug log's: lines and
    // records written at once from two threads all arrive, in order.
    TEST_F(LogInstanceTest, DebugLogLinesAndRecordsFromTwoThreads)
    {
        // If the two paths took their locks in opposite orders, the threads could block each other
        // and the child would hang. Each writes 200 entries to give them many chances to meet.
        EXPECT_EXIT(
            {
                UseTempDir(m_dir / "tmp");
                const auto collector = Collector();
                constexpr int c_count = 200;
                Gate start;
                std::thread debugLog([&] {
                    // The gate holds both threads until both exist, so that their writes overlap.
                    // A failed Check here ends the whole child, not just the thread.
                    Check(start.WaitOpen(), "start");
                    for (int i = 0; i < c_count; ++i)
                        Utils::DebugLogFile::Write("debug " + std::to_string(i), false);
                });
                std::thread tree([&] {
                    Check(start.WaitOpen(), "start");
                    for (int i = 0; i < c_count; ++i)
                        RootNode().Add(g_info, "tree {}", i);
                });
                start.Open();
                debugLog.join();
                tree.join();

                int debugNext = 0;
                int treeNext = 0;
                Instance().ChangeDirections([&](LogDirections&) { // read under the root's mutex
                    // Each kind has its own counter, so the two may interleave freely, but within
                    // a kind the numbers must run without a gap: with "debug 5" lost, "debug 6"
                    // would be compared with "debug 5". Entries missing at the end show up in the
                    // final counts.
                    for (const LogRecord& r : collector->Records())
                    {
                        // The tag keeps out records of other kinds on the same node, such as the
                        // one a node writes about its creation.
                        if (r.Path() == "R.UtilsDebugLog" && r.Tag() == "Info")
                            Check(r.Text() == L"debug " + std::to_wstring(debugNext++), "debug-log order");
                        else if (r.Text().rfind(L"tree ", 0) == 0)
                            Check(r.Text() == L"tree " + std::to_wstring(treeNext++), "tree order");
                    }
                });
                Check(debugNext == c_count && treeNext == c_count, "every line and record");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }

    // Whatever stands under the private directory's name beforehand, the
    // early log goes to a directory only this user can enter.
    TEST_F(LogInstanceTest, PlantedEntriesCannotRedirectTheEarlyLog)
    {
        // Three ways to occupy the name: a link that leads elsewhere, a file where a directory is
        // needed, and a real directory with the wrong owner.
        enum class Plant
        {
            LinkToDirectory,
            RegularFile,
            OtherUsersDirectory,
        };
        const fs::path elsewhere = m_dir / "elsewhere";
        for (const Plant plant : {Plant::LinkToDirectory, Plant::RegularFile, Plant::OtherUsersDirectory})
        {
            // Each case has its own temporary directory, so that the single file expected below
            // can come from that case alone.
            const fs::path tmp = m_dir / ("tmp" + std::to_string(int(plant)));
            const fs::path planted = tmp / c_private;
            if (plant == Plant::OtherUsersDirectory && ::geteuid() != 0)
                continue; // needs root to give a directory away
            // The child runs this body again and must find the entries as the parent made them;
            // creating the link a second time would throw.
            if (m_owner)
            {
                fs::create_directories(tmp);
                fs::create_directories(elsewhere);
                if (plant == Plant::LinkToDirectory)
                    fs::create_directory_symlink(elsewhere, planted);
                else if (plant == Plant::RegularFile)
                    WriteAll(planted, "planted");
                else
                {
                    // With mode 0777 the directory would accept the log, so its owner is the one
                    // ground for turning it down.
                    fs::create_directory(planted);
                    ASSERT_EQ(0, ::chown(planted.c_str(), 65534, 65534));
                    ::chmod(planted.c_str(), 0777);
                }
            }
            EXPECT_EXIT(
                {
                    UseTempDir(tmp);
                    RootNode().Add(g_info, "private");
                    std::_Exit(0);
                },
                testing::ExitedWithCode(0), "");

            const std::vector<fs::path> files = LogFiles(tmp);
            ASSERT_EQ(files.size(), 1u) << int(plant);
            const fs::path dir = files[0].parent_path();
            EXPECT_EQ(dir.parent_path(), tmp);
            // The log avoids the occupied name and uses a sibling: the same name, a dot and a
            // further part.
            EXPECT_EQ(dir.filename().string().rfind(c_private + ".", 0), 0u) << dir;
            EXPECT_EQ(Mode(dir), 0700u) << dir;
            EXPECT_EQ(Mode(files[0]), 0600u);
            // Checked separately because LogFiles does not look behind the link.
            EXPECT_TRUE(fs::is_empty(elsewhere));
            EXPECT_TRUE(fs::is_symlink(planted) || fs::exists(planted)); // left as it was
        }
    }

    TEST_F(LogInstanceTest, OwnDirectoryIsReusedAndMadePrivate)
    {
        // Unlike the planted entries, this directory belongs to the user, so it is kept under its
        // plain name, without a suffix, and its mode is tightened from 0755 to 0700.
        const fs::path own = m_dir / "tmp" / c_private;
        if (m_owner)
        {
            fs::create_directory(own);
            ::chmod(own.c_str(), 0755);
        }
        EXPECT_EXIT(
            {
                UseTempDir(m_dir / "tmp");
                Instance();
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_EQ(Mode(own), 0700u);
        const std::vector<fs::path> files = LogFiles(m_dir / "tmp");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].parent_path(), own);
    }

    // The file's path is noted before the first deletion, so that its absence can be checked
    // afterwards. The second call finds no tmp-file direction: it must not fail, and it adds
    // exactly one record to the store.
    TEST_F(LogInstanceTest, DeleteDefaultTmpFileRemovesTheDirectionOnce)
    {
        EXPECT_EXIT(
            {
                UseTempDir(m_dir / "tmp");
                const auto collector = Collector();
                const std::vector<fs::path> before = LogFiles(m_dir / "tmp");
                Check(before.size() == 1, "one early file");

                DeleteDefaultTmpFile();
                Check(!fs::exists(before[0]), "the file is deleted");
                Check(Instance().DirectionsInfo().find(L"tmp-file") == std::wstring::npos, "the direction is gone");

                const std::size_t count = collector->Count();
                DeleteDefaultTmpFile();
                Check(collector->Count() == count + 1, "the second call writes only its switch record");
                Check(collector->Records().back().Text().rfind(L"Log directins switch", 0) == 0, "the switch record");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }

    TEST_F(LogInstanceTest, DeleteDefaultTmpFileLeavesAnotherKindOfDeviceWithAWarning)
    {
        EXPECT_EXIT(
            {
                UseTempDir(m_dir / "tmp");
                const auto collector = Collector();
                Instance().ChangeDirections([](LogDirections& dirs) {
                    // The formatter is copied out before Remove, because the pointer from Find
                    // refers to the entry that Remove takes away. The replacement keeps the id and
                    // the formatter and differs in the device alone.
                    const auto formatter = dirs.Find("tmp-file")->m_formatter;
                    dirs.Remove("tmp-file");
                    dirs.Add(LogDirections::Direction("tmp-file", formatter, boost::make_shared<DevNull>()));
                });
                DeleteDefaultTmpFile();
                bool warned = false;
                for (const LogRecord& r : collector->Records())
                    warned = warned || (r.Path() == "R" && r.Tag() == "Warning" && r.Text().size() > 11 &&
                                        r.Text().compare(r.Text().size() - 11, 11, L" cast error") == 0);
                Check(warned, "the cast error warning");
                Check(Instance().DirectionsInfo().find(L"id 'tmp-file'") != std::wstring::npos, "the direction stays");
                Check(LogFiles(m_dir / "tmp").size() == 1, "the file stays");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }

    // The same root object must survive the deferred run, since references to it may already be
    // held. Its debug mode stays off until DoInit and then follows from whether a file named
    // debug.mode lies beside the executable given to ExeName.
    TEST_F(LogInstanceTest, DeferredInitKeepsTheRootAndGivesItTheDebugMode)
    {
        for (const bool marker : {false, true})
        {
            // One directory for each case, so that the marker of the second cannot affect the
            // first.
            const fs::path bin = m_dir / (marker ? "with-marker" : "without-marker");
            if (m_owner)
            {
                fs::create_directories(bin);
                // An empty file will do: nothing here loads or runs it.
                WriteAll(bin / "tool.so", "");
                if (marker)
                    WriteAll(bin / "debug.mode", "");
            }
            EXPECT_EXIT(
                {
                    UseTempDir(m_dir / "tmp");
                    std::string exe = (bin / "tool.so").string();
                    std::vector<char*> argv(2, nullptr);
                    argv[0] = exe.data();
                    Utils::ExeName::Init(1, argv.data(), "{", "}");

                    LogRoot& root = Instance(); // as a static initialiser would
                    Check(!root.DebugMode(), "off until the deferred run");
                    Utils::DelayInitHost::Inst().DoInit();
                    Check(&Instance() == &root, "the same root");
                    Check(root.DebugMode() == marker, "the debug mode");
                    std::_Exit(0);
                },
                testing::ExitedWithCode(0), "");
        }
    }

    // What TMPDIR may name where no file can be made in it.
    enum class UnusableTmp
    {
        // Nothing is created for this one; the test even leaves out the parent directory.
        Missing,
        RegularFile,
        Fifo,
        // Can be listed and entered, but takes no new entries.
        ReadOnly,
    };

    // The result serves both as the trace label and as the name of the entry in the scratch
    // directory, so each kind needs a different one.
    const char* Name(UnusableTmp kind)
    {
        switch (kind)
        {
        case UnusableTmp::Missing:
            return "missing";
        case UnusableTmp::RegularFile:
            return "regular-file";
        case UnusableTmp::Fifo:
            return "fifo";
        case UnusableTmp::ReadOnly:
            return "read-only";
        }
        // Reached only by a value outside the enumeration.
        return "?";
    }

    // Returns void because ASSERT_EQ needs it. A failed assertion leaves this function alone; the
    // test that called it goes on.
    void MakeUnusable(UnusableTmp kind, const fs::path& path)
    {
        switch (kind)
        {
        case UnusableTmp::Missing:
            break;
        case UnusableTmp::RegularFile:
            WriteAll(path, "a file where the temporary directory should be");
            break;
        case UnusableTmp::Fifo:
            ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
            break;
        case UnusableTmp::ReadOnly:
            fs::create_directory(path);
            // Replaces the whole mode, leaving the owner read and search permission. It comes
            // after the creation, as a separate step that the umask does not touch.
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
            break;
        }
    }

    // The root is made while the plug-in loads: no temporary file is no
    // reason to fail, and the store still keeps every record for the set-up.
    TEST_F(LogInstanceTest, UnusableTemporaryDirectoryLeavesOnlyTheEarlyFileOut)
    {
        for (const UnusableTmp kind :
             {UnusableTmp::Missing, UnusableTmp::RegularFile, UnusableTmp::Fifo, UnusableTmp::ReadOnly})
        {
            SCOPED_TRACE(Name(kind));
            // Missing: neither the directory nor its parent exists.
            const fs::path tmp = kind == UnusableTmp::Missing ? m_dir / Name(kind) / "tmp" : m_dir / Name(kind);
            // For Missing this does nothing, so the path stays absent for the child as well.
            if (m_owner)
                MakeUnusable(kind, tmp);
            // Root could write into the read-only directory in spite of its mode, so that power is
            // dropped first. The record is written before the store is looked up, which shows that
            // it collects from the start.
            EXPECT_EXIT(
                {
                    Check(TestSupport::DropPermissionOverride(), "root's permission override dropped");
                    UseTempDir(tmp);
                    RootNode().Add(g_info, "kept");
                    const auto collector = Collector();
                    Check(HasRecord(*collector, "R", "Info", L"kept"), "records reach the store");
                    const std::wstring info = Instance().DirectionsInfo();
                    Check(info.find(L"tmp-file") == std::wstring::npos, "no tmp-file");
                    Check(info.rfind(L"id 'mem-store'; formatter FormatterCollector", 0) == 0, "mem-store alone");
                    const std::wstring why = L"No early log file (TMPDIR '" + tmp.wstring() + L"'): Can't open file ";
                    int warnings = 0;
                    for (const LogRecord& r : collector->Records())
                    {
                        if (r.Tag() != "Warning")
                            continue;
                        ++warnings;
                        // The start of the text, with the path of TMPDIR, and the part about
                        // keeping records in memory are fixed. What lies between, the rest of the
                        // file's path and the cause, is left open.
                        Check(r.Path() == "R" && r.Text().rfind(why, 0) == 0 &&
                                  r.Text().find(L".log; records are kept in memory until logging is set up") !=
                                      std::wstring::npos,
                              "the reason: " + Utils::WstringToUtf8(r.Text()));
                    }
                    Check(warnings == 1, "one record says why");
                    std::_Exit(0);
                },
                testing::ExitedWithCode(0), "");
            // This line and the next each bind one kind and hold trivially for the others: the
            // read-only directory stays empty, and the missing one has not been created, nor has
            // its parent.
            EXPECT_TRUE(kind != UnusableTmp::ReadOnly || fs::is_empty(tmp));
            EXPECT_TRUE(kind != UnusableTmp::Missing || !fs::exists(tmp.parent_path()));
        }
    }

    // The early file is opened before the root's lock is taken: opening it
    // may raise, and the exception hooks log.
    TEST(DefaultLogConfigTest, EarlyFileThatCannotOpenRaisesOutsideTheRootsLockAndIsLeftOut)
    {
        ScopedTempDir temp;
        // A regular file in the directory's place makes the open fail for root too, so no
        // permission has to be dropped here.
        const fs::path blocker = fs::path(temp.Path().string()) / "blocker";
        WriteAll(blocker, "a file where the temporary directory should be");
        const ScopedEnvVar tmpDir("TMPDIR", blocker.string());
        LogTestRoot log;
        // Must be in place before DefaultLogConfig runs, or it would miss the raise.
        RaiseLockProbe<ESS::Exception, Platform::MutexRecursive> probe(log.Root().LogMutex());

        DefaultLogConfig(log.Root());
        // A single entry means one raise; true means that the root's lock was free at that moment.
        EXPECT_EQ(probe.Results(), std::vector<bool>{true});
        const std::string info = Utils::WstringToUtf8(log.Root().DirectionsInfo());
        EXPECT_EQ(info.find("tmp-file"), std::string::npos) << info;
        // The newline in front shows that mem-store follows another direction: the test root
        // already had one, and the configuration adds to it.
        EXPECT_NE(info.find("\nid 'mem-store'; formatter FormatterCollector"), std::string::npos) << info;
        std::vector<std::string> warnings;
        for (const LogRecord& r : log.Take())
            if (r.Tag() == "Warning")
                warnings.push_back(Utils::WstringToUtf8(r.Text()));
        ASSERT_EQ(warnings.size(), 1u);
        // The comparison stops at the slash after the blocker, as the names of the directory and
        // the file below it are not fixed here.
        EXPECT_EQ(warnings[0].rfind("No early log file (TMPDIR '" + blocker.string() + "'): Can't open file " +
                                        blocker.string() + "/",
                                    0),
                  0u)
            << warnings[0];
    }
}
