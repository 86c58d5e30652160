/*
 * Tests copying, saving and reading of whole files, and the answer LockedFileInfo gives about a
 * file. The copy and save tests compare bytes in a scratch directory and check that refused calls
 * leave existing files alone. Ordinary failures return false or an empty result, while the empty
 * paths tried at the end of that group end the process. LockedFileInfo needs the executable's
 * name, which is set once per process, so AskInChild starts a child for each question and passes
 * the answer through a file.
 */
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "Support/ChildScratchDir.h"
#include "Support/FatalText.h"
#include "Support/ScopedTempDir.h"
#include "Utils/App/ExeName.h"
#include "Utils/Files/FileSystem.h"
#include "Utils/Text/StringConv.h"

namespace
{
    namespace bfs = boost::filesystem;

    // An absent file reads as empty too, so the tests that expect no file ask exists instead.
    std::string FileBytes(const bfs::path& file)
    {
        std::ifstream in(file.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    class CopySaveTest : public testing::Test
    {
    protected:
        // Parent folders are made as well; the tests rely on it for paths such as in/report.txt.
        static void Write(const bfs::path& file, const std::string& text) { ScopedTempDir::WriteFile(file, text); }

        ScopedTempDir m_tmp;
        const bfs::path m_dir = m_tmp.Path();
    };

    TEST_F(CopySaveTest, CopyFileReplacesADestinationOnlyWhenAsked)
    {
        Write(m_dir / "from", "new");
        Write(m_dir / "to", "old");
        std::wstring text = L"untouched";
        EXPECT_TRUE(Utils::CopyFile(m_dir / "from", m_dir / "fresh", false, &text));
        EXPECT_EQ(FileBytes(m_dir / "fresh"), "new");
        EXPECT_EQ(text, L"untouched");

        EXPECT_FALSE(Utils::CopyFile(m_dir / "from", m_dir / "to", false, &text));
        EXPECT_NE(text.find(L"File exists"), std::wstring::npos) << Utils::WstringToUtf8(text);
        EXPECT_NE(text.find((m_dir / "to").wstring()), std::wstring::npos) << Utils::WstringToUtf8(text);
        EXPECT_EQ(FileBytes(m_dir / "to"), "old");

        EXPECT_TRUE(Utils::CopyFile(m_dir / "from", m_dir / "to", true, &text));
        EXPECT_EQ(FileBytes(m_dir / "to"), "new");
    }

    TEST_F(CopySaveTest, CopyFileWantsARegularSource)
    {
        struct Case
        {
            bfs::path from;
            std::wstring text;
        };
        const Case cases[] = {
            {m_dir / "absent", (m_dir / "absent").wstring() + L" does not exist."},
            {m_dir, m_dir.wstring() + L" is not a regular file."},
        };
        // The source is checked before the destination: sub does not exist either, yet the text
        // speaks of the source. Reusing text for both calls also shows that it is replaced, not
        // appended to.
        for (const Case& c : cases)
        {
            std::wstring text;
            EXPECT_FALSE(Utils::CopyFile(c.from, m_dir / "to", true, &text)) << c.from;
            EXPECT_EQ(text, c.text);
            EXPECT_FALSE(Utils::CopyFileToDirectory(c.from, m_dir / "sub", true, &text)) << c.from;
            EXPECT_EQ(text, c.text);
        }
        EXPECT_FALSE(bfs::exists(m_dir / "to"));
    }

    TEST_F(CopySaveTest, CopyFileToDirectoryKeepsTheNameAndCreatesNoFolder)
    {
        Write(m_dir / "in" / "report.txt", "data");
        bfs::create_directory(m_dir / "out");
        EXPECT_EQ(Utils::MakeDestinationName(m_dir / "in" / "report.txt", m_dir / "out"), m_dir / "out" / "report.txt");

        EXPECT_TRUE(Utils::CopyFileToDirectory(m_dir / "in" / "report.txt", m_dir / "out", false));
        EXPECT_EQ(FileBytes(m_dir / "out" / "report.txt"), "data");

        std::wstring text;
        EXPECT_FALSE(Utils::CopyFileToDirectory(m_dir / "in" / "report.txt", m_dir / "missing", false, &text));
        EXPECT_FALSE(text.empty());
        EXPECT_FALSE(bfs::exists(m_dir / "missing"));
    }

    TEST_F(CopySaveTest, CopyRecursiveCopiesTreesAndWhatLinksName)
    {
        Write(m_dir / "src" / "a", "A");
        Write(m_dir / "src" / "sub" / "b", "B");
        bfs::create_directories(m_dir / "src" / "empty");
        bfs::create_symlink(m_dir / "src" / "a", m_dir / "src" / "link");

        // Neither dst nor deep exists yet, so parents of the destination are created too.
        EXPECT_TRUE(Utils::CopyRecursive(m_dir / "src", m_dir / "dst" / "deep"));
        EXPECT_EQ(FileBytes(m_dir / "dst" / "deep" / "a"), "A");
        EXPECT_EQ(FileBytes(m_dir / "dst" / "deep" / "sub" / "b"), "B");
        EXPECT_TRUE(bfs::is_directory(m_dir / "dst" / "deep" / "empty"));
        // The link is followed: its copy is a file of its own holding the target's bytes,
        // independent of the source tree.
        EXPECT_FALSE(bfs::is_symlink(m_dir / "dst" / "deep" / "link"));
        EXPECT_EQ(FileBytes(m_dir / "dst" / "deep" / "link"), "A");

        EXPECT_TRUE(Utils::CopyRecursive(m_dir / "src" / "a", m_dir / "single"));
        EXPECT_EQ(FileBytes(m_dir / "single"), "A");
    }

    TEST_F(CopySaveTest, CopyRecursiveRefusesAnExistingDestinationOrAMissingSource)
    {
        Write(m_dir / "src" / "a", "A");
        bfs::create_directory(m_dir / "dst");
        EXPECT_FALSE(Utils::CopyRecursive(m_dir / "src", m_dir / "dst"));
        // Even an empty destination is refused, and the source is not merged into it.
        EXPECT_TRUE(bfs::is_empty(m_dir / "dst"));
        EXPECT_FALSE(Utils::CopyRecursive(m_dir / "absent", m_dir / "other"));
        EXPECT_FALSE(bfs::exists(m_dir / "other"));
    }

    TEST_F(CopySaveTest, FileSaveWritesBytesAndItsFolders)
    {
        // The length is given because the text holds a zero byte: a, 0, b, CR and LF make 5, where
        // a plain literal would stop after 1.
        const std::string bytes("a\0b\r\n", 5);
        EXPECT_TRUE(Utils::FileSave(m_dir / "x" / "y" / "f.bin", bytes.data(), bytes.size(), false));
        EXPECT_EQ(FileBytes(m_dir / "x" / "y" / "f.bin"), bytes);

        // Without the overwrite flag the 5 old bytes stay. With it the file ends up with exactly
        // 3, so the old tail is cut off.
        EXPECT_FALSE(Utils::FileSave(m_dir / "x" / "y" / "f.bin", "new", 3, false));
        EXPECT_EQ(FileBytes(m_dir / "x" / "y" / "f.bin"), bytes);
        EXPECT_TRUE(Utils::FileSave(m_dir / "x" / "y" / "f.bin", "new", 3, true));
        EXPECT_EQ(FileBytes(m_dir / "x" / "y" / "f.bin"), "new");

        // f.bin is a file, so it cannot serve as a folder, whatever the overwrite flag says. A
        // bare name without a folder is refused as well.
        EXPECT_FALSE(Utils::FileSave(m_dir / "x" / "y" / "f.bin" / "below", "z", 1, true));
        EXPECT_FALSE(Utils::FileSave("bare-name.bin", "z", 1, true));
        EXPECT_FALSE(bfs::exists("bare-name.bin"));
    }

    TEST_F(CopySaveTest, ReadWholeFileGivesTheBytesOrNothing)
    {
        // 3 mark bytes, a zero, 4 letters and a line feed make 9; all come back, so nothing is
        // stripped or ends the read early.
        const std::string bytes("\xef\xbb\xbf\0text\n", 9);
        Write(m_dir / "f", bytes);
        Write(m_dir / "empty", "");
        EXPECT_EQ(Utils::ReadWholeFile(m_dir / "f"), bytes);
        EXPECT_EQ(Utils::ReadWholeFile(m_dir / "empty"), "");
        // An absent file and a directory look the same to the caller as an empty file.
        EXPECT_EQ(Utils::ReadWholeFile(m_dir / "absent"), "");
        EXPECT_EQ(Utils::ReadWholeFile(m_dir), "");
    }

    TEST(CopySaveFatalTest, EmptyPathsAreFatal)
    {
        const bfs::path none;
        // This path need not exist, as the empty one is noticed first; a source check ahead of it
        // could make CopyFile return false instead of ending.
        const bfs::path some("/some/file");
        EXPECT_EXIT(Utils::CopyFile(none, some, false), testing::KilledBySignal(SIGTERM), FatalText("!fileFrom.empty()"));
        EXPECT_EXIT(Utils::CopyFile(some, none, false), testing::KilledBySignal(SIGTERM), FatalText("!fileTo.empty()"));
        EXPECT_EXIT(Utils::MakeDestinationName(some, none), testing::KilledBySignal(SIGTERM),
                    FatalText("!dirTo.empty()"));
        EXPECT_EXIT(Utils::MakeDestinationName(none, some), testing::KilledBySignal(SIGTERM),
                    FatalText("!fileFrom.empty()"));
        EXPECT_EXIT(Utils::CopyFileToDirectory(some, none, false), testing::KilledBySignal(SIGTERM),
                    FatalText("!dirTo.empty()"));
        EXPECT_EXIT(Utils::CopyFileToDirectory(none, some, false), testing::KilledBySignal(SIGTERM),
                    FatalText("!fileFrom.empty()"));
    }

    // The executable's record can be set once per process: each question is
    // asked in a child of its own, which leaves the answer in a file.
    class LockedFileInfoTest : public testing::Test
    {
    protected:
        std::string AskInChild(const bfs::path& file)
        {
            const bfs::path answer = m_dir / "answer";
            // A lambda keeps the comma in argv's braces away from the EXPECT_EXIT macro, which
            // would split its arguments there. Init comes before the question because the expected
            // answers name a path beside this executable.
            const auto ask = [this, &file, &answer] {
                std::string exe = (m_dir / "plugin.so").string();
                char* argv[] = {exe.data(), nullptr};
                Utils::ExeName::Init(1, argv, "{", "}");
                // The temporary stream closes at the end of this statement; a named one could
                // still hold its text when std::_Exit skips its destructor.
                std::ofstream(answer.string(), std::ios::binary) << Utils::LockedFileInfo(file);
                std::_Exit(0);
            };
            EXPECT_EXIT(ask(), testing::ExitedWithCode(0), "");
            // Reached in the parent only. Each answer overwrites the one before, so a test may ask
            // more than once.
            return FileBytes(answer);
        }

        void Tool(const std::string& script) const
        {
            ScopedTempDir::WriteFile(m_dir / "handle.exe", script);
            // With the execute bit set, a refusal cannot be put down to the script being unable to
            // run.
            bfs::permissions(m_dir / "handle.exe", bfs::owner_all);
        }

        ChildScratchDir m_scratch{"LOCKED_FILE_INFO_TEST_DIR", "LockedFileInfoTest"};
        const bfs::path m_dir{m_scratch.Path().string()};
        const bfs::path m_file = m_dir / "held file.txt";

        void SetUp() override
        {
            if (!m_scratch.Owner())
                return;
            ScopedTempDir::WriteFile(m_file, "x");
            ScopedTempDir::WriteFile(m_dir / "plugin.so", "x");
        }
    };

    TEST_F(LockedFileInfoTest, AnswersWithoutTheTool)
    {
        // The tool is absent in both calls, yet the first answer speaks only of the file, so the
        // file is looked for first.
        EXPECT_EQ(AskInChild(m_dir / "absent"), "Specified filename " + (m_dir / "absent").string() + " does not exist.");
        EXPECT_EQ(AskInChild(m_file), "Could not find " + (m_dir / "handle.exe").string() + " file.");
    }

    // Whoever can drop a file beside the plug-in must not get it run.
    TEST_F(LockedFileInfoTest, AnExecutableToolBesideThePluginIsNeverRun)
    {
        // Running the script would leave two traces: the file ran beside it and the text "held by
        // 42" in its output. The answer must instead equal the one given when no tool exists at
        // all.
        if (m_scratch.Owner())
            Tool("#!/bin/sh\necho ran > \"$(dirname \"$0\")/ran\"\necho 'held by 42'\n");
        EXPECT_EQ(AskInChild(m_file), "Could not find " + (m_dir / "handle.exe").string() + " file.");
        EXPECT_FALSE(bfs::exists(m_dir / "ran"));
    }
}
