// The demonstration runs, which check nothing themselves: what they print,
// extract or hand to Qt's handlers is checked here.

#include <sys/types.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include "SelfTests/SelfTestRun.h"
#include "Support/FatalText.h"
#include "Support/ScopedEnvVar.h"
#include "Utils/SelfTests/SelfTests.h"

namespace
{
    namespace fs = std::filesystem;
    using testing::ElementsAre;
    using testing::ElementsAreArray;

    TEST(SelfTestDemonstrationsTest, PfrUsageExamplePrintsTheSampleOnOneLineThenIndented)
    {
        const SelfTestFolder folder;
        const fs::path out = folder.Work() / "stdout.txt";
        // The block runs in a child process, because StdoutToFile redirects standard output for
        // the whole process and the test runner still needs its own. Leaving through std::exit
        // flushes stdio, so the file is complete when the parent reads it.
        EXPECT_EXIT(
            {
                StdoutToFile(out);
                Utils::Pfr::UsageExample();
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");

        // The sample comes twice: first with numbers in full precision, then indented with one
        // decimal, where 0.01 becomes 0.0 and -3.19 becomes -3.2. Indented items that have a
        // successor end in a comma and a space, so the trailing blanks count. ReadLines adds no
        // entry for a final newline, so the two empty strings at the end stand for two real blank
        // lines after the closing brace.
        const std::vector<std::string> expected = {
            "{ 'Mila', 1978, [ { 1, 2, 3, { 'x1', Absolute, 0.01 }, 0 }, "
            "{ 0, 1, 1, { 'm0', Relative, -3.1899999999999999 }, 0 } ], 0 }",
            "",
            "{",
            "    'Mila', ",
            "    1978, ",
            "    [",
            "        {",
            "            1, ",
            "            2, ",
            "            3, ",
            "            {",
            "                'x1', ",
            "                Absolute, ",
            "                0.0",
            "            }, ",
            "            0",
            "        }, ",
            "        {",
            "            0, ",
            "            1, ",
            "            1, ",
            "            {",
            "                'm0', ",
            "                Relative, ",
            "                -3.2",
            "            }, ",
            "            0",
            "        }",
            "    ], ",
            "    0",
            "}",
            "",
            "",
        };
        EXPECT_THAT(ReadLines(out), ElementsAreArray(expected));
    }

    TEST(SelfTestDemonstrationsTest, DtCaptureVisualCheckPrints32DatesAndTimes)
    {
        const SelfTestFolder folder;
        const fs::path out = folder.Work() / "stdout.txt";
        EXPECT_EXIT(
            {
                StdoutToFile(out);
                Utils::DtCaptureVisualCheck();
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");

        const std::vector<std::string> lines = ReadLines(out);
        // Fatal, because the loop below would pass on an empty or shortened list.
        ASSERT_EQ(lines.size(), 32u);
        // "d.M.yyyy H:mm:ss.zzz"
        const std::regex format("[1-9][0-9]?\\.[1-9][0-9]?\\.[0-9]{4} [0-9][0-9]?:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}");
        // regex_match has to cover the whole line, so text before or after the time fails. A day
        // and month such as "7.3." match, while "07.03." does not.
        for (const std::string& line : lines)
            EXPECT_TRUE(std::regex_match(line, format)) << line;
    }

    // Writes an archive with minizip: entries ending in "/" are folders.
    void WriteZip(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& entries)
    {
        zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
        ASSERT_NE(zip, nullptr);
        for (const auto& [name, data] : entries)
        {
            // All attributes stay zero, so nothing but the trailing "/" of its name marks an entry
            // as a folder.
            zip_fileinfo info = {};
            ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                            Z_DEFAULT_COMPRESSION, 0),
                      ZIP_OK);
            // An entry without data is still opened and closed, which yields a folder or a file of
            // length zero.
            if (!data.empty())
            {
                ASSERT_EQ(zipWriteInFileInZip(zip, data.data(), unsigned(data.size())), ZIP_OK);
            }
            ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
        }
        // Closing writes the central directory; without it the archive could not be read back.
        ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
    }

    // Lists paths relative to dir, folders with a trailing "/". The set orders them by byte value,
    // so "Cover.jpeg" comes before "album/". A missing dir makes the iterator throw, which fails
    // the test.
    std::set<std::string> TreeBelow(const fs::path& dir)
    {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            names.insert(fs::relative(entry.path(), dir).string() + (entry.is_directory() ? "/" : ""));
        return names;
    }

    // Folders, and JPEG pictures by name in any letter case without reading
    // them, or by the "JFIF" mark at bytes 6 to 9 of at least 16.
    TEST(SelfTestDemonstrationsTest, RunUnzipTestExtractsFoldersAndJpegPictures)
    {
        const SelfTestFolder folder;
        // The length is given because the text holds zero bytes: built from the bare literal, the
        // string would end after four bytes. Six bytes precede "JFIF", which puts the mark at 6 to
        // 9.
        const std::string jfif16("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01", 16);
        // Holds the whole mark but only 12 bytes, so the length rule alone has to reject it.
        const std::string jfif12 = jfif16.substr(0, 12);
        const fs::path archive = folder.Work() / "photos.zip";
        // Each entry tries one rule: the names of "Photo.JpG" and "Cover.jpeg" suffice despite
        // their content, and "exact.dat" sits right on the 16-byte limit. In "notes.txt" the marks
        // start at 0, 5, 10 and so on, so bytes 6 to 9 read "FIF " and do not match.
        WriteZip(archive, {
                              {"album/", ""},
                              {"album/Photo.JpG", "not a picture at all"},
                              {"Cover.jpeg", ""},
                              {"scan.bin", jfif16 + "rest of the picture"},
                              {"exact.dat", jfif16},
                              {"short.bin", jfif12},
                              {"notes.txt", "JFIF JFIF JFIF JFIF JFIF"},
                          });
        RunSelfTest([&archive] { Utils::RunUnzipTest(QString::fromStdString(archive.string())); });

        EXPECT_THAT(TreeBelow(folder.Work() / "ext"),
                    ElementsAre("Cover.jpeg", "album/", "album/Photo.JpG", "exact.dat", "scan.bin"));
        std::ifstream scan(folder.Work() / "ext" / "scan.bin", std::ios::binary);
        // Comparing all 35 bytes shows that the start of the entry, which had to be inspected for
        // the mark, is also written out.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(scan), {}), jfif16 + "rest of the picture");
    }

    // Qt's messages as the handler that was current before the framework
    // came: "qt <type> <category>: <text>" on standard output.
    void PreviousHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        // A null category is replaced because printf must not get a null pointer for %s.
        std::printf("qt %d %s: %s\n", int(type), context.category != nullptr ? context.category : "",
                    text.toStdString().c_str());
        std::fflush(stdout);
    }

    // Picks out what PreviousHandler printed from whatever else the child wrote. A line shorter
    // than three characters simply compares unequal.
    std::vector<std::string> QtLines(const std::vector<std::string>& lines)
    {
        std::vector<std::string> res;
        for (const std::string& line : lines)
        {
            if (line.compare(0, 3, "qt ") == 0)
                res.push_back(line);
        }
        return res;
    }

    // Every line of the framework's log files below dir.
    std::vector<std::string> LogLines(const fs::path& dir)
    {
        // Files come in no fixed order, so the result suits a search for a text but not a check of
        // sequence.
        std::vector<std::string> lines;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
        {
            if (entry.is_regular_file() && entry.path().extension() == ".log")
            {
                const std::vector<std::string> some = ReadLines(entry.path());
                lines.insert(lines.end(), some.begin(), some.end());
            }
        }
        return lines;
    }

    bool AnyHolds(const std::vector<std::string>& lines, const std::string& text)
    {
        for (const std::string& line : lines)
        {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // After the framework's start only the hook's own message goes to the
    // framework's log; the rest reaches the handler that was there before.
    TEST(SelfTestDemonstrationsTest, TestQtLogHookAfterTheStartFeedsTheHookOnlyWhileItIsInstalled)
    {
        const SelfTestFolder folder;
        // Set before the child starts, so that it inherits the value and its log files land where
        // LogLines looks afterwards.
        const ScopedEnvVar tmp("TMPDIR", folder.Tmp().string());
        const fs::path out = folder.Work() / "stdout.txt";
        // The order matters: PreviousHandler must be installed before the framework starts, or it
        // would not be the handler found there. A failed start leaves with 5 and a failed
        // redirection with 3, so neither passes for the expected 0.
        EXPECT_EXIT(
            {
                StdoutToFile(out);
                qInstallMessageHandler(&PreviousHandler);
                if (folder.StartFramework({"/entry", "entry_help"}) != 0)
                    std::_Exit(5);
                TestQtLogHook();
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");

        // The numbers are Qt's message types: 0 debug, 1 warning, 2 critical. "to hook..." must be
        // absent here, and the order shows that the previous handler is back in use once the hook
        // is gone.
        EXPECT_THAT(QtLines(ReadLines(out)),
                    ElementsAre("qt 0 default: debug...", "qt 2 vantor.appstart: Hello world!",
                                "qt 1 default: to default handler..."));
        const std::vector<std::string> log = LogLines(folder.Tmp());
        // The log may put other text around a message, hence the search for a part of a line. The
        // two checks after it make sure that no message is delivered to both places.
        EXPECT_TRUE(AnyHolds(log, "to hook...")) << testing::PrintToString(log);
        EXPECT_FALSE(AnyHolds(log, "to default handler..."));
        EXPECT_FALSE(AnyHolds(log, "Hello world!"));
    }

    // No framework start comes first here, so the call has to end its process with a fatal text
    // about g_qtTags. The DeathTest suffix makes GoogleTest run this suite ahead of the ordinary
    // ones.
    TEST(SelfTestDemonstrationsDeathTest, TestQtLogHookBeforeTheStartStopsAtTheHook)
    {
        EXPECT_DEATH(TestQtLogHook(), FatalText("g_qtTags"));
    }
}
