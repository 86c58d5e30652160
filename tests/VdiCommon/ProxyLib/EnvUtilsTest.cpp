/*
 * Checks the helpers that join folders into a colon-separated path and that read and set
 * environment variables. Each test looks at two results together: the returned value or exception,
 * and the lines handed to the log function. A fresh Records for each case collects those lines, so
 * one case's log cannot satisfy the next. A call that throws is expected to leave the log empty.
 */
#include "VdiCommon/ProxyLib/utils/envutils.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/ScopedEnvVar.h"
#include "VdiCommon/ProxyLib/ProxyTestSupport.h"

namespace ProxyEnvUtils
{
    using testing::ElementsAre;
    using testing::IsEmpty;

    // A variable no other code of the process reads.
    constexpr char c_var[] = "SONSHIM_ENVUTILS_TEST";

    struct Records
    {
        std::vector<std::string> lines;
        // The returned function keeps a pointer to this object, so the Records must outlive it and
        // must not be moved or copied in between.
        Utils::EnvLogFunc Func()
        {
            return [this](const std::string& line) { lines.push_back(line); };
        }
    };

    struct AppendCase
    {
        std::string path;
        std::vector<std::string> paths;
        // The joined path in the first test; in the throwing test, the folder list as the
        // exception's message quotes it.
        std::string expected;
    };

    TEST(EnvUtilsTest, AppendPutsEachFolderOnTheSideOfTheColonThePathAsks)
    {
        // A colon at the end of the path stays at the end: "X" with A and B gives "X:A:B", but
        // "X:" gives "X:A:B:". A lone ":" counts as ending in a colon too, hence ":A:".
        const std::vector<AppendCase> cases = {
            {"", {"A", "B"}, "A:B"},      {"X", {"A", "B"}, "X:A:B"}, {"X:", {"A", "B"}, "X:A:B:"},
            {"X:Y", {"A"}, "X:Y:A"},      {"X:Y:", {"A"}, "X:Y:A:"},  {":", {"A"}, ":A:"},
            {":X", {"A", "B"}, ":X:A:B"},
            // No empty entry of our own: an empty folder is left out.
            {"", {"", "A"}, "A"},         {"X", {"A", ""}, "X:A"},    {"X:", {"", "A"}, "X:A:"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE("path '" + c.path + "'");
            Records records;
            EXPECT_EQ(Utils::AppendPathsSeparatedByColons(records.Func(), c.path, c.paths), c.expected);
            EXPECT_THAT(records.lines, ElementsAre("AppendPathsSeparatedByColons '" + c.expected + "'"));
        }
    }

    TEST(EnvUtilsTest, AppendWithoutFoldersThrowsAndRecordsNothing)
    {
        // Folders that are all empty count as no folders. The message joins them with commas
        // inside one pair of quotes, so {} and {""} both read '' and two empty ones read ','.
        const std::vector<AppendCase> cases = {
            {"", {}, "''"}, {"X:", {}, "''"}, {"X", {""}, "''"}, {"", {"", ""}, "','"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE("path '" + c.path + "', paths " + c.expected);
            Records records;
            try
            {
                Utils::AppendPathsSeparatedByColons(records.Func(), c.path, c.paths);
                ADD_FAILURE() << "no exception";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_EQ(std::string(e.what()),
                          "AppendPathsSeparatedByColons wrong args, path '" + c.path + "', paths " + c.expected);
            }
            EXPECT_THAT(records.lines, IsEmpty());
        }
    }

    TEST(EnvUtilsTest, GetRecordsOnlyASetVariable)
    {
        {
            // Unset and empty both come back as "", so only the log tells them apart: no line for
            // the unset variable, one line with '' for the empty one.
            const ScopedEnvVar unset(c_var, nullptr);
            Records records;
            EXPECT_EQ(Utils::GetEnvVar(records.Func(), c_var), "");
            EXPECT_THAT(records.lines, IsEmpty());
        }
        {
            const ScopedEnvVar empty(c_var, "");
            Records records;
            EXPECT_EQ(Utils::GetEnvVar(records.Func(), c_var), "");
            EXPECT_THAT(records.lines, ElementsAre(std::string("GetEnvVar '") + c_var + "' : ''"));
        }
        {
            const ScopedEnvVar set(c_var, "/a:/b");
            Records records;
            EXPECT_EQ(Utils::GetEnvVar(records.Func(), c_var), "/a:/b");
            EXPECT_THAT(records.lines, ElementsAre(std::string("GetEnvVar '") + c_var + "' : '/a:/b'"));
        }
    }

    TEST(EnvUtilsTest, SetReplacesTheValueAndRecordsIt)
    {
        // With a value already in place, a set that kept existing values would fail here.
        const ScopedEnvVar old(c_var, "old");
        Records records;
        Utils::SetEnvVar(records.Func(), c_var, "new:");
        EXPECT_STREQ(::getenv(c_var), "new:");
        EXPECT_THAT(records.lines, ElementsAre(std::string("SetEnvVar '") + c_var + "' : 'new:'"));
    }

    TEST(EnvUtilsTest, SetThatTheEnvironmentRefusesThrowsAndRecordsNothing)
    {
        Records records;
        try
        {
            // POSIX setenv refuses a name that contains '=', which makes the failure easy to
            // provoke.
            Utils::SetEnvVar(records.Func(), "A=B", "v");
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "SetEnv failed to set 'A=B' : 'v'");
        }
        EXPECT_THAT(records.lines, IsEmpty());
        // Catches a name split at its '=' and set as A. The check needs an environment that has no
        // A to begin with.
        EXPECT_EQ(::getenv("A"), nullptr);
    }
}
