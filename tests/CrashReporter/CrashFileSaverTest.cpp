/*
 * Checks the text of a crash report and the rules for the file it goes into. The content tests
 * save a report through SaveAndRead, which parses the file back into named sections, and compare
 * their order with Head plus the sections the case adds. Other tests use the Writer directly to
 * pin down exact bytes, encoding and appending. The rest look at the file itself: its permissions,
 * names that are already taken, and a path that can't be opened.
 */
#include "CrashReporter/CrashFileSaver.h"

#include <QString>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AppUtils/AppBuildInfo.h"
#include "CrashReportFile.h"
#include "Platform/OsVersion.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Files/TextFileWriter.h"

namespace
{
    namespace fs = std::filesystem;
    using CrashReporter::AttachedFile;
    using CrashReporter::CrashFileSaver;

    // Converts to UTF-8, the encoding of the report, so that wide texts can be compared with what
    // was read back.
    std::string Utf8(const std::wstring& text)
    {
        return QString::fromStdWString(text).toUtf8().toStdString();
    }

    class CrashFileSaverTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            m_info.phase = 1;
            // The message contains the text of details between its marker lines, so the tests can
            // tell the brief section from the full one.
            m_info.message = L"Exception\n>>>\nsize <= capacity\n<<<\nstack line";
            m_info.details = L"size <= capacity";
        }

        static boost::filesystem::path B(const fs::path& path) { return boost::filesystem::path(path.string()); }

        // Uses one fixed file name, and a new report refuses a name that exists, so a test can
        // call this once.
        CrashReportFile::Parsed SaveAndRead(const std::vector<AttachedFile>& attaches, const std::wstring& extra,
                                            bool leaveOutExitTexts)
        {
            const fs::path report = m_dir / "report.crash";
            CrashFileSaver::Save(B(report), attaches, extra, m_info, leaveOutExitTexts);
            return CrashReportFile::Parse(CrashReportFile::ReadAll(report));
        }

        // The sections that precede the exit texts, as this build writes them.
        static std::vector<std::string> Head()
        {
            std::vector<std::string> names = {"date-time", "build-info", "version"};
            // The section is written just for builds that have a Jenkins address, so the expected
            // list depends on the build under test.
            if (!AppUtils::AppBuildInfo().JenkinsUrl().empty())
                names.push_back("jenkins");
            names.push_back("os-version");
            names.push_back("thread");
            return names;
        }

        // Declared before m_dir, which is initialised from its path.
        ScopedTempDir m_tmp;
        const fs::path m_dir{m_tmp.Path().string()};
        Platform::ExitInformation m_info;
    };

    TEST_F(CrashFileSaverTest, PlainReportHasTheFixedSectionsInOrder)
    {
        const CrashReportFile::Parsed report = SaveAndRead({}, L"", false);

        EXPECT_TRUE(report.bom);
        EXPECT_TRUE(report.wellFormed);
        std::vector<std::string> expected = Head();
        // With an empty extra text there is no extra-info section at all, not an empty one.
        expected.insert(expected.end(), {"text-brief", "text", "user"});
        EXPECT_EQ(expected, report.Names());

        const AppUtils::AppBuildInfo build;
        // The time of saving is not known exactly, so just its form is checked.
        EXPECT_TRUE(std::regex_match(report.Find("date-time")->text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
            << report.Find("date-time")->text;
        EXPECT_EQ(build.GetFullBuildInfo(true), report.Find("build-info")->text);
        EXPECT_EQ(build.DevVersion(), report.Find("version")->text);
        EXPECT_EQ(Utf8(Platform::OsVersion().m_description), report.Find("os-version")->text);
        // The thread's text varies between runs, so it is enough that there is one.
        EXPECT_FALSE(report.Find("thread")->text.empty());
        // The brief section comes from details and the full one from message, whose line breaks
        // and markers are kept.
        EXPECT_EQ("size <= capacity", report.Find("text-brief")->text);
        EXPECT_EQ("Exception\n>>>\nsize <= capacity\n<<<\nstack line", report.Find("text")->text);
        EXPECT_EQ("VORoro@UNIX", report.Find("user")->text);
    }

    TEST_F(CrashFileSaverTest, ExtraInfoAndAttachmentsFollowInTheirOrder)
    {
        // The second path has a space in it, which must come back without quotes or escapes. The
        // second string of each pair becomes the end of the section's name.
        const std::vector<AttachedFile> attaches = {{B("/tmp/x.log"), "log"}, {B("/var/tmp/a b.dmp"), "dump"}};
        const CrashReportFile::Parsed report = SaveAndRead(attaches, L"Ошибка: ünïcode", false);

        std::vector<std::string> expected = Head();
        // The extra text goes between the exit texts and the user, and the attachments come last
        // in the order given.
        expected.insert(expected.end(), {"text-brief", "text", "extra-info", "user", "attach-log", "attach-dump"});
        EXPECT_EQ(expected, report.Names());
        EXPECT_EQ(u8"Ошибка: ünïcode", report.Find("extra-info")->text);
        EXPECT_EQ("/tmp/x.log", report.Find("attach-log")->text);
        EXPECT_EQ("/var/tmp/a b.dmp", report.Find("attach-dump")->text);

        // Looks at the raw bytes because the parsed form doesn't show the layout: a heading line,
        // the text, then an empty line, with bare line feeds throughout.
        const std::string bytes = CrashReportFile::ReadAll(m_dir / "report.crash");
        EXPECT_NE(std::string::npos, bytes.find("\n\n[cr-section-attach-log]\n/tmp/x.log\n\n"));
        EXPECT_EQ(std::string::npos, bytes.find('\r'));
    }

    TEST_F(CrashFileSaverTest, ExitTextsCanBeLeftOut)
    {
        // The last argument drops text-brief and text together. The extra text, the user and the
        // attachments stay.
        const CrashReportFile::Parsed report = SaveAndRead({{B("/tmp/x.log"), "log"}}, L"more", true);

        std::vector<std::string> expected = Head();
        expected.insert(expected.end(), {"extra-info", "user", "attach-log"});
        EXPECT_EQ(expected, report.Names());
    }

    TEST_F(CrashFileSaverTest, NarrowTextsAreWidenedByteByByte)
    {
        const fs::path path = m_dir / "w.crash";
        {
            // The inner block destroys the writer before the file is read, so that all output has
            // reached it.
            CrashFileSaver::Writer writer(B(path), false);
            // The byte E9 is taken as the character U+00E9 and written as C3 A9, the same as the
            // wide text below. Narrow input is therefore not read as UTF-8: a character of two
            // bytes would come out as two characters.
            writer.Add("narrow", std::string("a\xE9z"));
            writer.Add("wide", std::wstring(L"a\u00E9z"));
            writer.Add("empty", std::string());
        }
        // An empty text still gets its heading and its own line, hence three line feeds in a row
        // at the end.
        EXPECT_EQ("\xEF\xBB\xBF[cr-section-narrow]\na\xC3\xA9z\n\n"
                  "[cr-section-wide]\na\xC3\xA9z\n\n"
                  "[cr-section-empty]\n\n\n",
                  CrashReportFile::ReadAll(path));
    }

    TEST_F(CrashFileSaverTest, NewReportIsPrivateToTheOwner)
    {
        SaveAndRead({}, L"", false);
        struct stat st;
        ASSERT_EQ(0, ::stat((m_dir / "report.crash").c_str(), &st));
        // The mask removes the file type and keeps the permission and special bits, so a
        // set-user-ID or sticky bit would fail the test too.
        EXPECT_EQ(0600u, st.st_mode & 07777u);
    }

    // A report never lands in or through anything already under its name.
    TEST_F(CrashFileSaverTest, NewReportRefusesAnyEntryUnderItsName)
    {
        // Four kinds of entry: a file, a link to a file, a link to nothing and a folder. The two
        // links show whether the writer follows them.
        std::ofstream(m_dir / "target") << "keep";
        std::ofstream(m_dir / "file.crash") << "keep";
        fs::create_symlink(m_dir / "target", m_dir / "link.crash");
        fs::create_symlink(m_dir / "absent", m_dir / "dangling.crash");
        fs::create_directory(m_dir / "dir.crash");

        for (const char* name : {"file.crash", "link.crash", "dangling.crash", "dir.crash"})
        {
            EXPECT_THROW(CrashFileSaver::Save(B(m_dir / name), {}, L"", m_info, false),
                         Utils::TextFileWriter::NameTaken)
                << name;
        }
        // The text is unchanged, so nothing was written through link.crash.
        EXPECT_EQ("keep", CrashReportFile::ReadAll(m_dir / "target"));
        EXPECT_EQ("keep", CrashReportFile::ReadAll(m_dir / "file.crash"));
        // Opening dangling.crash with plain creation would have made this file through the link.
        EXPECT_FALSE(fs::exists(m_dir / "absent"));
    }

    TEST_F(CrashFileSaverTest, OpeningFailureNamesThePath)
    {
        std::ofstream(m_dir / "plain") << "x";
        const fs::path below = m_dir / "plain" / "r.crash"; // a file stands where a folder should be
        // Tells three outcomes apart: the file opens, the name is reported as taken, or opening
        // fails for another reason. Callers can treat a taken name differently, so this failure
        // must not look like one.
        try
        {
            CrashFileSaver::Writer writer(B(below), false);
            FAIL() << "opened";
        }
        catch (const Utils::TextFileWriter::NameTaken&)
        {
            FAIL() << "not a taken name";
        }
        catch (const Utils::TextFileWriter::Error& e)
        {
            // The message ends with the full path, so the log shows which file it was.
            EXPECT_EQ(L"Can't open file " + below.wstring(), e.Message());
        }
    }

    TEST_F(CrashFileSaverTest, AppendingWriterKeepsTheFileAndAddsNoSecondMark)
    {
        // The second writer is opened with true and so accepts the file that the first one made;
        // with false it would be refused as a taken name.
        const fs::path path = m_dir / "a.crash";
        {
            CrashFileSaver::Writer writer(B(path), false);
            writer.Add("one", std::string("1"));
        }
        {
            CrashFileSaver::Writer writer(B(path), true);
            writer.Add("two", std::string("2"));
        }
        // The byte order mark stands once, at the start. A second one before the section "two"
        // would be a stray character in the middle of the text.
        EXPECT_EQ("\xEF\xBB\xBF[cr-section-one]\n1\n\n[cr-section-two]\n2\n\n", CrashReportFile::ReadAll(path));
    }
}
