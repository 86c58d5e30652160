/*
 * Checks how the process environment is read and how a path-list variable is extended by the
 * directories of programs to launch. Single lookups, the map and the text dumps are tried on a
 * variable the tests set and on a fixed table swapped in for environ. The path tests pass in a
 * QProcessEnvironment and examine the one returned. Made-up directories serve where only the text
 * matters, and a temporary tree serves where links must be resolved.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Utils/App/Environment.h"
#include "Utils/Text/StringConv.h"

// POSIX leaves it to the program to declare this pointer; a fixture below redirects it.
extern char** environ;

namespace
{
    using testing::HasSubstr;
    using testing::Not;
    using testing::Pair;

    const char* const c_varName = "SONVALE_ENVTEST_VAR";

    // Sets a variable of the test's own for the fixture's lifetime.
    class EnvVarTest : public testing::Test
    {
    protected:
        // Runs after a failed test too, so the variable does not leak into later ones.
        void TearDown() override { unsetenv(c_varName); }
    };

    TEST_F(EnvVarTest, UnsetAndEmptyVariablesGiveTheNameAndAnEmptyValue)
    {
        unsetenv(c_varName);
        EXPECT_EQ(Utils::GetEnv(std::string(c_varName)), std::make_pair(std::wstring(L"SONVALE_ENVTEST_VAR"), std::wstring()));
        // Set but empty must give the same pair as unset, so the result of GetEnv alone cannot
        // tell the two apart.
        setenv(c_varName, "", 1);
        EXPECT_EQ(Utils::GetEnv(std::wstring(L"SONVALE_ENVTEST_VAR")),
                  std::make_pair(std::wstring(L"SONVALE_ENVTEST_VAR"), std::wstring()));
    }

    TEST_F(EnvVarTest, ValueIsSplitAtTheFirstEqualsSign)
    {
        // The environment entry becomes SONVALE_ENVTEST_VAR=b=c. A cut at the last "=" would
        // wrongly give the name SONVALE_ENVTEST_VAR=b and the value c.
        setenv(c_varName, "b=c", 1);
        EXPECT_EQ(Utils::GetEnv(std::string(c_varName)).second, L"b=c");
        EXPECT_EQ(Utils::GetEnv(std::wstring(L"SONVALE_ENVTEST_VAR")).second, L"b=c");
        EXPECT_THAT(Utils::GetEnv(), testing::Contains(Pair(L"SONVALE_ENVTEST_VAR", L"b=c")));
        EXPECT_THAT(Utils::GetEnvDump(false), HasSubstr(L"SONVALE_ENVTEST_VAR=b=c\n"));
        EXPECT_THAT(Utils::GetEnvDump(true), HasSubstr(L"SONVALE_ENVTEST_VAR=b=c\n"));
    }

    // Replaces the whole process environment by a fixed table, so that order,
    // repeats and entries without "=" can be seen; restored afterwards.
    class FixedEnvironTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // Let the locale codec settle while the real environment is in place.
            Utils::LocaleStringToUnicode("x");
            // Only the pointer is exchanged; the real table stays as it is, and m_saved brings it
            // back in TearDown.
            m_saved = environ;
            environ = m_entries;
        }
        void TearDown() override { environ = m_saved; }

    private:
        char** m_saved = nullptr;
        // The entries are writable arrays because environ is a char**. They belong to the fixture,
        // so environ must be put back before the fixture is destroyed.
        char m_b[8] = "B=2";
        char m_a1[8] = "A=1";
        char m_noEq[8] = "NOEQ";
        char m_a3[8] = "A=3";
        char m_c[8] = "C=";
        // B comes first to break name order, A occurs twice, NOEQ has no "=", and C has an empty
        // value. The closing null marks the end of the table for its readers.
        char* m_entries[6] = {m_b, m_a1, m_noEq, m_a3, m_c, nullptr};
    };

    TEST_F(FixedEnvironTest, MapSkipsEntriesWithoutEqualsAndKeepsTheLastRepeat)
    {
        // A=1 is met first and then replaced by A=3. NOEQ is dropped, while C= stays as a name
        // with an empty value.
        const std::map<std::wstring, std::wstring> expected{{L"A", L"3"}, {L"B", L"2"}, {L"C", L""}};
        EXPECT_EQ(Utils::GetEnv(), expected);
    }

    TEST_F(FixedEnvironTest, RawDumpKeepsEveryEntryInEnvironmentOrder)
    {
        // The raw form repeats the table line by line, so both A entries and NOEQ appear.
        EXPECT_EQ(Utils::GetEnvDump(true), L"B=2\nA=1\nNOEQ\nA=3\nC=\n");
    }

    TEST_F(FixedEnvironTest, DumpFollowsTheMapOrder)
    {
        // Without the raw flag the text has one line per name, in name order: A=1 and NOEQ are
        // gone, and A now precedes B.
        EXPECT_EQ(Utils::GetEnvDump(false), L"A=3\nB=2\nC=\n");
    }

    QProcessEnvironment EnvWith(const char* name, const char* value)
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("OTHER"), QStringLiteral("kept"));
        // A null value leaves the variable out altogether, whereas "" inserts it with an empty
        // value; the tests need both states.
        if (value != nullptr)
            env.insert(QString::fromUtf8(name), QString::fromUtf8(value));
        return env;
    }

    // A new directory goes after the listed ones, and a trailing ":" stays at the end: "/usr/bin:"
    // with two programs in /sonvale-x/bin gives "/usr/bin:/sonvale-x/bin:". The shared parent is
    // added once, not once per program.
    TEST(UpdateEnvByLaunchPathTest, AppendsMissingParentDirectoriesOnce)
    {
        // Directories that do not exist: the paths are taken as given.
        const struct
        {
            const char* current;
            std::vector<boost::filesystem::path> launchPaths;
            const char* expected;
        } cases[] = {
            {"/usr/bin", {"/sonvale-x/bin/tool", "/sonvale-x/bin/other"}, "/usr/bin:/sonvale-x/bin"},
            {"/usr/bin:", {"/sonvale-x/bin/tool", "/sonvale-x/bin/other"}, "/usr/bin:/sonvale-x/bin:"},
            // Ascending order, whatever the order of the launch paths.
            {"/usr/bin", {"/sonvale-z/bin/t", "/sonvale-a/bin/t"}, "/usr/bin:/sonvale-a/bin:/sonvale-z/bin"},
            {"/usr/bin:", {"/sonvale-z/bin/t", "/sonvale-a/bin/t"}, "/usr/bin:/sonvale-a/bin:/sonvale-z/bin:"},
            // Only the directories not listed yet; runs of ":" are one separator.
            {"/sonvale-a/bin::/usr/bin", {"/sonvale-z/bin/t", "/sonvale-a/bin/t"},
             "/sonvale-a/bin::/usr/bin:/sonvale-z/bin"},
            // Listed entries are compared exactly.
            {"/sonvale-a/bin/", {"/sonvale-a/bin/t"}, "/sonvale-a/bin/:/sonvale-a/bin"},
            // A bare or relative program that does not resolve adds nothing: an
            // empty or relative entry would mean the child's current directory.
            {"/usr/bin", {"sonvale-missing-tool", "sonvale-rel/bin/tool"}, "/usr/bin"},
        };
        for (const auto& c : cases)
        {
            const QProcessEnvironment env = EnvWith("PATH", c.current);
            const QProcessEnvironment res = Utils::UpdateEnvByLaunchPath("PATH", c.launchPaths, env);
            EXPECT_EQ(res.value(QStringLiteral("PATH")).toStdString(), c.expected) << c.current;
            EXPECT_EQ(res.value(QStringLiteral("OTHER")), QStringLiteral("kept"));
            // Two keys, PATH and OTHER: the update brings in no variable of its own.
            EXPECT_EQ(res.keys().size(), 2);
        }
    }

    TEST(UpdateEnvByLaunchPathTest, ReturnsEnvUnchangedWhenNothingIsMissingOrVariableIsUnsetOrEmpty)
    {
        const std::vector<boost::filesystem::path> launchPaths{"/sonvale-x/bin/tool"};
        // The first two already list the directory, one of them with a trailing ":". The last two
        // show that an empty or unset variable is not filled, even though the launch path has a
        // parent to offer.
        const QProcessEnvironment cases[] = {
            EnvWith("PATH", "/sonvale-x/bin"),
            EnvWith("PATH", "/usr/bin:/sonvale-x/bin:"),
            EnvWith("PATH", ""),
            EnvWith("PATH", nullptr),
        };
        for (const auto& env : cases)
        {
            const QProcessEnvironment res = Utils::UpdateEnvByLaunchPath("PATH", launchPaths, env);
            EXPECT_EQ(res, env) << env.value(QStringLiteral("PATH")).toStdString();
            // value() returns an empty string for an unset variable as well as for an empty one,
            // so presence is compared separately.
            EXPECT_EQ(res.contains(QStringLiteral("PATH")), env.contains(QStringLiteral("PATH")));
        }
        // With no launch paths there is nothing to add, and the input comes back equal.
        EXPECT_EQ(Utils::UpdateEnvByLaunchPath("PATH", {}, EnvWith("PATH", "/usr/bin")), EnvWith("PATH", "/usr/bin"));
    }

    TEST(UpdateEnvByLaunchPathTest, ResolvesLinksAndDotsOfExistingPrograms)
    {
        QTemporaryDir tmp;
        ASSERT_TRUE(tmp.isValid());
        // The temporary directory may itself be reached through a link. Since the result holds
        // resolved paths, the expected text must start from a canonical root.
        const boost::filesystem::path root =
            boost::filesystem::canonical(boost::filesystem::path(tmp.path().toStdString()));
        boost::filesystem::create_directories(root / "real" / "bin");
        boost::filesystem::ofstream(root / "real" / "bin" / "tool").close();
        // link leads to real, so link/bin/../bin/tool resolves to real/bin/tool, and real/bin is
        // the directory to be added.
        boost::filesystem::create_directory_symlink(root / "real", root / "link");

        const QProcessEnvironment env = EnvWith("LD_LIBRARY_PATH", "/usr/lib");
        const QProcessEnvironment res = Utils::UpdateEnvByLaunchPath(
            "LD_LIBRARY_PATH", {root / "link" / "bin" / ".." / "bin" / "tool"}, env);
        EXPECT_EQ(res.value(QStringLiteral("LD_LIBRARY_PATH")).toStdString(),
                  "/usr/lib:" + (root / "real" / "bin").string());
    }

    TEST(UpdateEnvByLaunchPathTest, LeavesTheProcessEnvironmentAlone)
    {
        const char* const pBefore = std::getenv("PATH");
        // The text is copied before the call because getenv returns a pointer into the
        // environment, where a later change could alter it. An unset PATH is treated as empty on
        // both sides.
        const std::string before = pBefore != nullptr ? pBefore : "";
        Utils::UpdateEnvByLaunchPath("PATH", {"/sonvale-x/bin/tool"}, EnvWith("PATH", "/usr/bin"));
        const char* const pAfter = std::getenv("PATH");
        EXPECT_EQ(pAfter != nullptr ? pAfter : "", before);
        EXPECT_THAT(Utils::GetEnv(std::string("PATH")).second, Not(HasSubstr(L"/sonvale-x/bin")));
    }
}
