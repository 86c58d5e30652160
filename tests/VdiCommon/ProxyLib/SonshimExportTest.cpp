/*
 * Examines the built proxy library from outside, by running nm and objdump as child programs and
 * parsing what they print. The exported names must equal the set listed in the linker's version
 * script, and the libraries it needs are searched for Qt and Boost. The proxy is not loaded here.
 */
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/ChildProgram.h"

// The built libSonshim.so exports exactly the names of its version script,
// and needs neither Qt nor Boost.
namespace SonshimExport
{
    using testing::Each;
    using testing::HasSubstr;
    using testing::IsEmpty;
    using testing::Not;

    std::vector<std::string> Output(const std::string& program, const std::vector<std::string>& args)
    {
        ChildProgram child(program, args);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(child.Wait(), 0) << program;
        return child.Lines();
    }

    // The names between "global:" and "local:".
    std::set<std::string> ScriptNames(const std::string& path)
    {
        std::ifstream in(path);
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t begin = script.find("global:");
        const size_t end = script.find("local:");
        EXPECT_NE(begin, std::string::npos);
        EXPECT_NE(end, std::string::npos);
        std::set<std::string> names;
        // 7 is the length of "global:". From "global: A; B; local:" the loop takes A and B;
        // std::ws drops the blanks and line breaks before a name, and after the last semicolon
        // nothing is left to read.
        std::istringstream list(script.substr(begin + 7, end - begin - 7));
        for (std::string name; std::getline(list >> std::ws, name, ';');)
            names.insert(name);
        return names;
    }

    TEST(SonshimExportTest, DefinesExactlyTheScriptsNames)
    {
        const std::set<std::string> expected = ScriptNames(SONSHIM_VERSION_SCRIPT);
        // Guards the comparison below, which two empty sets would also pass.
        EXPECT_EQ(expected.size(), 8u);
        std::set<std::string> exported;
        for (const std::string& line : Output(NM_PROGRAM, {"-D", "--defined-only", SONSHIM_LIBRARY}))
        {
            // "<address> <type> <name>[@@version]"
            std::string name = line.substr(line.rfind(' ') + 1);
            // Without an '@' the find gives npos, and substr keeps the whole name.
            exported.insert(name.substr(0, name.find('@')));
        }
        EXPECT_EQ(exported, expected);
    }

    TEST(SonshimExportTest, NeedsNeitherQtNorBoost)
    {
        std::set<std::string> needed;
        for (const std::string& line : Output(OBJDUMP_PROGRAM, {"-p", SONSHIM_LIBRARY}))
        {
            std::istringstream words(line);
            std::string tag, library;
            // Other lines of the objdump output are passed over, as their first word is not
            // NEEDED.
            if (words >> tag >> library && tag == "NEEDED")
                needed.insert(library);
        }
        // Each holds for an empty set, so output that was not understood has to fail here.
        EXPECT_THAT(needed, Not(IsEmpty()));
        EXPECT_THAT(needed, Each(Not(HasSubstr("Qt"))));
        EXPECT_THAT(needed, Each(Not(HasSubstr("boost"))));
    }
}
