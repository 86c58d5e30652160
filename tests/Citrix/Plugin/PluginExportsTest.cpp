// What libSonvale.so exports: exactly the names the client, the proxy loader
// and the framework's other users look up, nothing of its components.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/ChildProgram.h"

namespace PluginExports
{
    // Demangled names of the defined dynamic symbols ("nm -D --defined-only -C").
    std::set<std::string> DefinedDynamicSymbols(const std::string& library)
    {
        std::set<std::string> names;
        ChildProgram nm(SONVALE_NM, {"-D", "--defined-only", "-C", library});
        EXPECT_EQ(nm.Wait(), 0) << library;
        for (std::string text : nm.Lines())
        {
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
            // "<address> <type> <name>"; the name may hold blanks.
            const size_t first = text.find(' ');
            const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
            if (second != std::string::npos)
                names.insert(text.substr(second + 1));
        }
        return names;
    }

    TEST(PluginExportsTest, OnlyTheVersionScriptsNamesAreExported)
    {
        std::set<std::string> names = DefinedDynamicSymbols(SONVALE_PLUGIN);
        // Factories whose parameter lists are their components' business,
        // with the number of overloads each exports.
        const std::vector<std::pair<std::string, long>> factories = {
            {"VdiCommon::CreateLowLevelTransport(", 1},
            {"MediaBridgeControl::CreateTcpServerTransp(", 2},
            {"MediaBridgeControl::CreateTcpClientTransp(", 1},
        };
        for (const auto& factory : factories)
        {
            const auto isFactory = [&factory](const std::string& name) {
                return name.compare(0, factory.first.size(), factory.first) == 0;
            };
            EXPECT_EQ(std::count_if(names.begin(), names.end(), isFactory), factory.second)
                << factory.first << testing::PrintToString(names);
            for (auto it = names.begin(); it != names.end();)
                it = isFactory(*it) ? names.erase(it) : std::next(it);
        }

        const std::set<std::string> expected = {
            "Load",
            "DriverOpen", "DriverClose", "DriverInfo", "DriverPoll",
            "DriverQueryInformation", "DriverSetInformation", "DriverGetLastError",
            "DOpen", "DClose", "DInfo", "DPoll", "DQueryInformation", "DSetInformation", "DGetLastError",
            "g_iDriver",
            "AppStart(int, char**)",
            "g_debugModeNoConsole",
            "CrashReporterTestUtils::g_pDoubleOutOfMem",
            // The control client a media engine in the client's process makes.
            "MediaBridgeControl::CreateClient(QmLogV2::Log&, MediaBridgeControl::IMbcClientEvents&, "
            "boost::variant<MediaBridgeControl::NoneArg, MediaBridgeControl::TcpClientArg, "
            "MediaBridgeControl::ShMemArg> const*)",
            // The built-in self-tests, and the soft checks' hook and the
            // exceptions' base that a host needs to watch them.
            "ESS::RunEssAssertElseTests()",
            "ESS::AssertElse::SetHook(ESS::AssertElse::IHook&)",
            "typeinfo for ESS::BaseException",
            "Utils::IniFileParser::UnitTest()",
            "Utils::MetaConfig::RunTest(bool)",
            "Utils::StringCaseConvTest()",
            "Utils::SplitTest()",
            "Utils::TestRawCrc32()",
            "Utils::Random::Test()",
            "Utils::MutexedTest()",
            "Utils::WeakRefTest()",
            "Utils::DeletePointerTest()",
            "TookA(Utils::TaggedValue<TagA, std::__cxx11::basic_string<char, std::char_traits<char>, "
            "std::allocator<char> > >)",
            "Foo()",
            "Utils::Pfr::UsageExample()",
            "Utils::DtCaptureVisualCheck()",
            "Utils::RunUnzipTest(QString const&)",
            "TestQtLogHook()",
        };
        EXPECT_EQ(names, expected);
    }
}
