/*
 * Checks how a command line is cut in two at a mark argument and how the program's path is worked
 * out from argv[0]. Both halves start with argv[0]; ExeName knows two marks, and the one present
 * decides which half is the main one. Args gives a test a mutable argv, and ToTexts turns such an
 * array back into strings for comparison. Fatal conditions and the process-wide Init and Instance
 * pair run in child processes, so their effects do not reach other tests.
 */
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QTextCodec>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/ExePath.h"
#include "Utils/App/ExeName.h"
#include "Support/FatalText.h"

namespace
{
    namespace fs = std::filesystem;
    using testing::ElementsAreArray;
    using testing::KilledBySignal;
    using Texts = std::vector<std::string>;

    // A mutable argv over owned texts, shaped like main()'s.
    class Args
    {
    public:
        // The pointers refer to the strings inside m_texts, so that vector must not change once
        // the loop has run. The closing null makes argv[argc] null, as main() guarantees.
        Args(const Texts& texts) : m_texts(texts)
        {
            for (std::string& s : m_texts)
                m_ptrs.push_back(s.data());
            m_ptrs.push_back(nullptr);
        }

        // A copied m_ptrs would still point into the strings of the source object.
        Args(const Args&) = delete;
        Args& operator=(const Args&) = delete;

        // Counted from m_texts, because m_ptrs has one element more for the closing null.
        int Argc() const { return static_cast<int>(m_texts.size()); }
        char** Argv() { return m_ptrs.data(); }

    private:
        Texts m_texts;
        std::vector<char*> m_ptrs;
    };

    Texts ToTexts(int argc, char** argv)
    {
        Texts texts;
        for (int i = 0; i < argc; ++i)
            texts.push_back(argv[i]);
        // An EXPECT is used because ASSERT macros return without a value and so do not compile in
        // a function that returns one. Reading argv[argc] relies on the array carrying its closing
        // null beyond the counted arguments.
        EXPECT_EQ(nullptr, argv[argc]) << "argv must end with a null pointer";
        return texts;
    }

    Texts ToTexts(const Utils::ExeName::CmdLine& cmdLine)
    {
        return ToTexts(cmdLine.argc, cmdLine.argv);
    }

    // ---- CmdLineSplitter ----

    struct SplitCase
    {
        Texts args;
        // The argument that makes the cut; it is itself left out of both halves.
        std::string separator;
        Texts left;
        Texts right;
    };

    // For prog a { b the left side is prog a and the right side prog b. When no separator is
    // found, all arguments stay on the left and the right side is argv[0] alone.
    TEST(CmdLineSplitterTest, SplitsAtFirstSeparatorAndStartsBothSidesWithArgv0)
    {
        const std::vector<SplitCase> cases = {
            {{"prog", "a", "{", "b"}, "{", {"prog", "a"}, {"prog", "b"}},
            {{"prog"}, "{", {"prog"}, {"prog"}},
            {{"prog", "{"}, "{", {"prog"}, {"prog"}},
            {{"prog", "{", "x", "y"}, "{", {"prog"}, {"prog", "x", "y"}},
            {{"prog", "a", "b"}, Utils::CmdLineSplitter::c_rawSplitValue, {"prog", "a", "b"}, {"prog"}},
            // argv[0] is never a separator.
            {{"{", "a", "{", "b"}, "{", {"{", "a"}, {"{", "b"}},
            // Only a whole argument separates.
            {{"prog", "{x", "x{", "{ ", " {"}, "{", {"prog", "{x", "x{", "{ ", " {"}, {"prog"}},
            {{"prog", "a", "", "b"}, "", {"prog", "a"}, {"prog", "b"}},
        };
        for (const SplitCase& c : cases)
        {
            SCOPED_TRACE(testing::PrintToString(c.args) + " at " + c.separator);
            Args args(c.args);
            Utils::CmdLineSplitter splitter(args.Argc(), args.Argv(), c.separator);
            EXPECT_EQ(c.left, splitter.Left());
            EXPECT_EQ(c.right, splitter.Right());
            // The string lists and the pointer arrays describe the same halves, so each array is
            // read with its list's size as argc and must end in null right there.
            EXPECT_EQ(c.left, ToTexts(static_cast<int>(splitter.Left().size()), splitter.LeftArgv()));
            EXPECT_EQ(c.right, ToTexts(static_cast<int>(splitter.Right().size()), splitter.RightArgv()));
        }
    }

    TEST(CmdLineSplitterTest, RawSplitValueIsTheLongSentinel)
    {
        EXPECT_STREQ("NeverFindThisString...", Utils::CmdLineSplitter::c_rawSplitValue);
    }

    TEST(CmdLineSplitterTest, MakeArrReplacesOldPointersAndEndsWithNull)
    {
        const Texts texts = {"x", "yy"};
        char junk = 'j';
        // Four stale pointers against two texts: a final size of 3 shows that the array is
        // rebuilt, not appended to or partly overwritten.
        std::vector<char*> arr = {&junk, &junk, &junk, &junk};
        Utils::CmdLineSplitter::MakeArr(texts, arr);
        ASSERT_EQ(3u, arr.size());
        // These compare addresses, not characters. The array borrows the strings' storage, so
        // texts must outlive arr and stay unchanged.
        EXPECT_EQ(texts[0].c_str(), arr[0]);
        EXPECT_EQ(texts[1].c_str(), arr[1]);
        EXPECT_EQ(nullptr, arr[2]);
    }

    TEST(CmdLineSplitterTest, SecondSeparatorIsFatal)
    {
        // The first "{" makes the cut, and a second one after it is refused instead of being
        // passed on as an ordinary argument.
        Args args({"prog", "{", "x", "{"});
        EXPECT_EXIT(Utils::CmdLineSplitter(args.Argc(), args.Argv(), "{"), KilledBySignal(SIGTERM),
                    FatalMessage("leftSide"));
    }

    TEST(CmdLineSplitterTest, NoArgumentsIsFatal)
    {
        // Even with no texts the array holds its closing null, so Argv() is a usable pointer and
        // only the count of 0 is at fault.
        Args args(Texts{});
        EXPECT_EXIT(Utils::CmdLineSplitter(0, args.Argv(), "{"), KilledBySignal(SIGTERM), FatalMessage("argc >= 1"));
    }

    // ---- ExeName ----

    // A scratch directory holding an executable stand-in "prog" and a
    // directory "sub"; the locale codec is UTF-8 and the working directory is
    // restored after each test.
    class ExeNameTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // The test with non-ASCII names needs a fixed codec, since the machine's locale could
            // decode the same bytes differently.
            QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
            m_oldCwd = fs::current_path();

            // mkdtemp writes the chosen name over the six X characters, so it needs a writable
            // buffer, and m_dir can be taken from it only after the call.
            std::string pattern = (fs::temp_directory_path() / "ExeNameTest.XXXXXX").string();
            ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
            m_dir = pattern;
            fs::create_directory(m_dir / "sub");
            m_prog = Touch("prog");
        }

        void TearDown() override
        {
            // Some tests make the scratch directory current, so the old directory is restored
            // before the tree is removed.
            fs::current_path(m_oldCwd);
            // With an error code, remove_all reports a failed clean-up there instead of throwing a
            // filesystem_error out of TearDown.
            std::error_code ec;
            fs::remove_all(m_dir, ec);
            // A null codec makes Qt go back to its default choice for the locale.
            QTextCodec::setCodecForLocale(nullptr);
        }

        std::string Touch(const std::string& name)
        {
            const fs::path path = m_dir / name;
            // The temporary stream is closed at the end of the statement, so the file is complete
            // when the path is returned. No execute permission is set; the path checks here do
            // without it.
            std::ofstream(path.string()) << "#!";
            return path.string();
        }

        fs::path m_oldCwd;
        fs::path m_dir;
        std::string m_prog;
    };

    struct SetsCase
    {
        Texts tail; // the arguments after argv[0]
        Texts main;
        Texts splitOff;
    };

    // With "{" the part before the mark is the main set, with "}" the part after it. So a { b
    // gives main a and split-off b, while a } b gives main b and split-off a. If both occur, "}"
    // decides: a { b } c has c as main and a { b as split-off.
    TEST_F(ExeNameTest, ChoosesMainAndSplitOffSetsByTheMarks)
    {
        const std::string p = m_prog;
        const std::vector<SetsCase> cases = {
            {{"a", "{", "b"}, {p, "a"}, {p, "b"}},
            {{"a", "}", "b"}, {p, "b"}, {p, "a"}},
            {{}, {p}, {p}},
            {{"x", "y"}, {p, "x", "y"}, {p}},
            // With "}" present "{" is an ordinary argument.
            {{"a", "{", "b", "}", "c"}, {p, "c"}, {p, "a", "{", "b"}},
            {{"}"}, {p}, {p}},
        };
        for (const SetsCase& c : cases)
        {
            SCOPED_TRACE(testing::PrintToString(c.tail));
            Texts all = {p};
            all.insert(all.end(), c.tail.begin(), c.tail.end());
            Args args(all);
            const Utils::ExeName exe(args.Argc(), args.Argv(), "{", "}");
            EXPECT_EQ(c.main, ToTexts(exe.Main()));
            EXPECT_EQ(c.splitOff, ToTexts(exe.SplitOff()));
            // The raw line keeps the marks, which the two sets leave out.
            EXPECT_EQ(all, ToTexts(exe.Raw()));
        }
    }

    TEST_F(ExeNameTest, CommandLinesOutliveTheCallersArgv)
    {
        std::unique_ptr<Utils::ExeName> exe;
        {
            // Args dies at the end of this block, and its strings with it. The checks that follow
            // therefore read storage held by ExeName, which must not keep the caller's pointers.
            Args args({m_prog, "a", "{", "b"});
            exe = std::make_unique<Utils::ExeName>(args.Argc(), args.Argv(), "{", "}");
        }
        EXPECT_EQ(Texts({m_prog, "a"}), ToTexts(exe->Main()));
        EXPECT_EQ(Texts({m_prog, "b"}), ToTexts(exe->SplitOff()));
        EXPECT_EQ(Texts({m_prog, "a", "{", "b"}), ToTexts(exe->Raw()));
    }

    TEST_F(ExeNameTest, InfoListsBothSetsThenTheBinary)
    {
        const std::wstring p(m_prog.begin(), m_prog.end()); // the scratch path is ASCII
        {
            Args args({m_prog, "a", "{", "b", "c"});
            const Utils::ExeName exe(args.Argc(), args.Argv(), "{", "}");
            // The bracketed numbers count argv[0]: main[2] is the path and a, splitted[3] the
            // path, b and c. A space follows each argument, including the last one before the line
            // break.
            EXPECT_EQ(L"    main[2]: " + p + L" a \nsplitted[3]: " + p + L" b c \nBinary: " + p + L"\n", exe.Info());
        }
        {
            Args args({m_prog});
            const Utils::ExeName exe(args.Argc(), args.Argv(), "{", "}");
            EXPECT_EQ(L"    main[1]: " + p + L" \nsplitted[1]: " + p + L" \nBinary: " + p + L"\n", exe.Info());
        }
    }

    struct PathCase
    {
        std::string argv0;
        std::string expected; // relative to the scratch directory's canonical form, or absolute
    };

    TEST_F(ExeNameTest, ResolvesTheExecutablePath)
    {
        // The relative cases below are looked up from here, so the directory must change before
        // ExeName is constructed.
        fs::current_path(m_dir);
        // The canonical form can differ from m_dir if the temporary directory lies behind a link.
        // Relative names are expected under this form, absolute ones under m_dir as written.
        const std::string dir = fs::canonical(m_dir).string();
        // Names the same file as m_prog, yet it must come back with "sub/.." still in it, because
        // an absolute path that exists is not normalised.
        const std::string noisyAbsolute = m_dir.string() + "/sub/../prog";
        const std::vector<PathCase> cases = {
            // An existing absolute path is taken as it stands, ".." included.
            {m_prog, m_prog},
            {noisyAbsolute, noisyAbsolute},
            // Anything else is made canonical against the working directory.
            {"prog", dir + "/prog"},
            {"./sub/../prog", dir + "/prog"},
            {" \tprog \n", dir + "/prog"},
        };
        for (const PathCase& c : cases)
        {
            SCOPED_TRACE(c.argv0);
            // The extra "x" shows that only argv[0] takes part in finding the path. In the case
            // with a tab, spaces and a line break around prog, that white space is trimmed first.
            Args args({c.argv0, "x"});
            const Utils::ExeName exe(args.Argc(), args.Argv(), "{", "}");
            EXPECT_EQ(c.expected, exe.GetExeName());
            EXPECT_EQ(c.expected, exe.GetExeNameRaw());
        }
    }

    TEST_F(ExeNameTest, KeepsNonAsciiPathsInTheLocaleEncoding)
    {
        // UTF-8 bytes for U+00F8 (two bytes), "g", a space and U+4E2D (three bytes). The inner
        // space must survive, unlike white space at the ends.
        const std::string name = "pr\xc3\xb8g \xe4\xb8\xad";
        const std::string absolute = Touch(name);

        Args byAbsolute({absolute});
        const Utils::ExeName exeAbsolute(byAbsolute.Argc(), byAbsolute.Argv(), "{", "}");
        // The narrow getters must return the very bytes passed in, whereas Info gives the same
        // path as decoded wide characters.
        EXPECT_EQ(absolute, exeAbsolute.GetExeName());
        EXPECT_EQ(absolute, exeAbsolute.GetExeNameRaw());
        EXPECT_THAT(exeAbsolute.Info(), testing::EndsWith(L"\nBinary: " +
                                                           fs::path(m_dir).wstring() + L"/pr\u00f8g \u4e2d\n"));

        fs::current_path(m_dir);
        // The absolute name was kept as given; this one takes the canonical route, where the
        // encoding must survive as well.
        Args byRelative({name});
        const Utils::ExeName exeRelative(byRelative.Argc(), byRelative.Argv(), "{", "}");
        EXPECT_EQ(fs::canonical(m_dir).string() + "/" + name, exeRelative.GetExeName());
    }

    TEST_F(ExeNameTest, MissingExecutableThrowsTheFileSystemError)
    {
        fs::current_path(m_dir);
        // The three forms are a bare name, a relative path through an existing directory and an
        // absolute path. An absolute path is taken as it stands only if it exists, so the last one
        // fails like the others.
        for (const std::string& argv0 : Texts{"missing", "sub/../missing", m_dir.string() + "/missing"})
        {
            SCOPED_TRACE(argv0);
            Args args({argv0});
            EXPECT_THROW(Utils::ExeName(args.Argc(), args.Argv(), "{", "}"), fs::filesystem_error);
        }
    }

    // Death tests run in a fresh process each, where Init has not run yet;
    // they use a path that always exists so that no scratch files are left
    // behind by the killed child.
    const char* const c_self = "/proc/self/exe";

    TEST(ExeNameFatalTest, NoArgumentsIsFatal)
    {
        Args args(Texts{});
        EXPECT_EXIT(Utils::ExeName(0, args.Argv(), "{", "}"), KilledBySignal(SIGTERM), FatalMessage("argc >= 1"));
    }

    TEST(ExeNameFatalTest, SecondMarkIsFatal)
    {
        // Each mark is limited to one occurrence: this line repeats "{", and the next one repeats
        // "}".
        Args before({c_self, "{", "x", "{"});
        EXPECT_EXIT(Utils::ExeName(before.Argc(), before.Argv(), "{", "}"), KilledBySignal(SIGTERM),
                    FatalMessage("leftSide"));
        Args after({c_self, "}", "x", "}"});
        EXPECT_EXIT(Utils::ExeName(after.Argc(), after.Argv(), "{", "}"), KilledBySignal(SIGTERM),
                    FatalMessage("leftSide"));
    }

    TEST(ExeNameFatalTest, InstanceBeforeInitIsFatal)
    {
        // Nothing has called Init in this child, so there is no record to return; Instance does
        // not create one on demand.
        EXPECT_EXIT(Utils::ExeName::Instance(), KilledBySignal(SIGTERM), FatalMessage("g_pExeName != 0"));
    }

    TEST(ExeNameFatalTest, SecondInitIsFatal)
    {
        Args args({c_self});
        // Both calls belong to the child's statement. The first must succeed and set the record,
        // so that the second one meets the check.
        EXPECT_EXIT(
            {
                Utils::ExeName::Init(args.Argc(), args.Argv(), "{", "}");
                Utils::ExeName::Init(args.Argc(), args.Argv(), "{", "}");
            },
            KilledBySignal(SIGTERM), FatalMessage("g_pExeName == 0"));
    }

    TEST(ExeNameSingletonTest, InitRecordsTheProcessWideRecord)
    {
        // The inner block ends the life of args before Instance is used, so the record must own
        // its texts. The "}" mark makes b the main set and a the split-off one. The path stays
        // equal to c_self although that is a link, because an existing absolute path is not
        // resolved. The child reports its verdict through the exit code, 0 when all comparisons
        // hold.
        EXPECT_EXIT(
            {
                {
                    Args args({c_self, "a", "}", "b"});
                    Utils::ExeName::Init(args.Argc(), args.Argv(), "{", "}");
                }
                const Utils::ExeName& exe = Utils::ExeName::Instance();
                const bool ok = &exe == &Utils::ExeName::Instance() && ToTexts(exe.Main()) == Texts({c_self, "b"}) &&
                                ToTexts(exe.SplitOff()) == Texts({c_self, "a"}) &&
                                ToTexts(exe.Raw()) == Texts({c_self, "a", "}", "b"}) && exe.GetExeName() == c_self;
                ::_exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }

    TEST(PlatformExePathTest, PatchExecutivePathDecodesUtf8WhateverTheLocale)
    {
        // Under Windows-1251 the bytes c3 a9 would decode to two characters; getting the single
        // U+00E9 shows that the locale codec is not consulted.
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("Windows-1251"));
        EXPECT_EQ(L"/opt/caf\u00e9/prog", Platform::PatchExecutivePath("/opt/caf\xc3\xa9/prog"));
        EXPECT_EQ(L"", Platform::OwnExeName(L"/opt/prog"));
        // This test has no fixture to restore the codec, so it does so itself; otherwise later
        // conversions in this process would use Windows-1251.
        QTextCodec::setCodecForLocale(nullptr);
    }
}
