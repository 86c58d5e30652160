#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

// The built libSonshim.so exports exactly the names of its version script,
// and needs neither Qt nor Boost.
namespace SonshimExport
{
    using testing::Each;
    using testing::HasSubstr;
    using testing::IsEmpty;
    using testing::Not;

    std::string Output(const std::string& command)
    {
        std::string text;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return text;
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
            text.append(chunk, n);
        EXPECT_EQ(::pclose(pipe), 0) << command;
        return text;
    }

    // The names between "global:" and "local:".
    std::set<std::string> ScriptNames(const std::string& path)
    {
        std::ifstream in(path);
        const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t begin = script.find("global:");
        const size_t end = script.find("local:");
        EXPECT_NE(begin, std::string::npos);
        EXPECT_NE(end, std::string::npos);
        std::set<std::string> names;
        std::istringstream list(script.substr(begin + 7, end - begin - 7));
        for (std::string name; std::getline(list >> std::ws, name, ';');)
            names.insert(name);
        return names;
    }

    TEST(SonshimExportTest, DefinesExactlyTheScriptsNames)
    {
        const std::set<std::string> expected = ScriptNames(SONSHIM_VERSION_SCRIPT);
        EXPECT_EQ(expected.size(), 8u);
        std::set<std::string> exported;
        std::istringstream lines(Output(std::string(NM_PROGRAM) + " -D --defined-only " + SONSHIM_LIBRARY));
        for (std::string line; std::getline(lines, line);)
        {
            // "<address> <type> <name>[@@version]"
            std::string name = line.substr(line.rfind(' ') + 1);
            exported.insert(name.substr(0, name.find('@')));
        }
        EXPECT_EQ(exported, expected);
    }

    TEST(SonshimExportTest, NeedsNeitherQtNorBoost)
    {
        std::set<std::string> needed;
        std::istringstream lines(Output(std::string(OBJDUMP_PROGRAM) + " -p " + SONSHIM_LIBRARY));
        for (std::string line; std::getline(lines, line);)
        {
            std::istringstream words(line);
            std::string tag, library;
            if (words >> tag >> library && tag == "NEEDED")
                needed.insert(library);
        }
        EXPECT_THAT(needed, Not(IsEmpty()));
        EXPECT_THAT(needed, Each(Not(HasSubstr("Qt"))));
        EXPECT_THAT(needed, Each(Not(HasSubstr("boost"))));
    }
}
