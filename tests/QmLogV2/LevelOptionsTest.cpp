/*
 * Checks how a text such as "R = 2; R.App.UI = 3" turns into level masks on a tree of log nodes.
 * The mask cases set the options first and build the nodes afterwards, while another test sets
 * options over nodes that already exist. The parser is also called directly, for its summary and
 * for the errors it throws.
 */
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmLogV2/LevelOptions.h"
#include "QmLogV2/Log.h"
#include "Support/LogTestRoot.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using namespace QmLogV2;

    // The nodes the cases look at, made after the options are set.
    const char* const c_nodes[] = {"R.App", "R.App.UI", "R.App.UI.Qml", "R.App.Platform", "R.App.Platform.Trans-0",
                                   "R.Other"};

    struct Tree
    {
        explicit Tree(Log& root)
        {
            // Parents have to stand before their children in c_nodes: at() throws for a parent
            // that has not been made yet.
            for (const std::string full : c_nodes)
            {
                // "R.App.UI" splits at its last dot into the parent "R.App" and its own name "UI".
                const auto dot = full.rfind('.');
                Log& parent = (full.substr(0, dot) == "R") ? root : *m_nodes.at(full.substr(0, dot));
                m_nodes[full] = std::make_unique<Log>(parent, full.substr(dot + 1), false, ChildrenDetach::Forbidden);
            }
        }
        ~Tree()
        {
            // Children first.
            for (auto it = std::rbegin(c_nodes); it != std::rend(c_nodes); ++it)
                m_nodes.erase(*it);
        }

        std::map<std::string, std::unique_ptr<Log>> m_nodes;
    };

    // A plain number is a legacy level, a number with ']' a level, and a 0x number the mask
    // itself: "2" maps to level 5 and gives 0x1F, as do "5]" and "0x1F". A node without a match
    // takes its parent's mask, and an exact name wins over a pattern. '*' also spans dots, so
    // "R.*" reaches R.App.Platform.Trans-0, but not R. For "R.App*" and "R.App.UI*" the written
    // order makes no difference.
    TEST(LevelOptionsTest, OptionsGiveEachNodeItsMask)
    {
        const struct
        {
            const char* options;
            std::map<std::string, LogLevelMask> masks;
        } cases[] = {
            {"R = 2; R.App.UI = 3; R.App.UI.Qml = 2",
             {{"R", 0x1F}, {"R.App", 0x1F}, {"R.App.UI", 0x7F}, {"R.App.UI.Qml", 0x1F}, {"R.Other", 0x1F}}},
            {"R.App.UI=3 ;; R = 2;", {{"R", 0x1F}, {"R.App", 0x1F}, {"R.App.UI", 0x7F}, {"R.App.UI.Qml", 0x7F}}},
            {"R = 0x1F", {{"R", 0x1F}}},
            {"R = 0x0001f", {{"R", 0x1F}}},
            {"R = 5]", {{"R", 0x1F}}},
            {"R = 2", {{"R", 0x1F}}},
            {"R = 32]", {{"R", 0xFFFFFFFF}}},
            {"R = 0]", {{"R", 0}, {"R.App", 0}}},
            {"R = 0", {{"R", 0}}},
            {"R = 0x5", {{"R", 0x5}, {"R.App.UI", 0x5}}},
            {"R.* = 0; R.App = 3",
             {{"R", 0xFFFFFFFF}, {"R.App", 0x7F}, {"R.App.UI", 0}, {"R.Other", 0}, {"R.App.Platform.Trans-0", 0}}},
            {"*Trans* = 4", {{"R.App.Platform", 0xFFFFFFFF}, {"R.App.Platform.Trans-0", 0xFFFF}}},
            {"R.App* = 3; R.App.UI* = 1", {{"R.App", 0x7F}, {"R.App.UI", 0x7F}, {"R.App.UI.Qml", 0x7F}}},
            {"R.App.UI* = 1; R.App* = 3", {{"R.App.UI", 0x7F}}},
            {"R.A?p = 1; R.App = 2", {{"R.App", 0x1F}}},
            {"R*.*.*.*-* = 4; R = 2", {{"R.App.UI.Qml", 0x1F}, {"R.App.Platform.Trans-0", 0xFFFF}}},
            // Many stars that match nothing: a backtracking match never ended.
            {"********************************x = 1; R = 2", {{"R.App", 0x1F}, {"R.App.Platform.Trans-0", 0x1F}}},
        };
        for (const auto& c : cases)
        {
            LogTestRoot root;
            ASSERT_TRUE(root.Root().SetLogLevels(c.options)) << c.options;
            Tree tree(root.R());
            for (const auto& expected : c.masks)
            {
                const Log& node = (expected.first == "R") ? root.R() : *tree.m_nodes.at(expected.first);
                EXPECT_EQ(expected.second, MaskOf(node)) << c.options << " / " << expected.first;
            }
        }
    }

    TEST(LevelOptionsTest, NewOptionsRecomputeExistingNodes)
    {
        LogTestRoot root;
        Tree tree(root.R());
        tree.m_nodes.at("R.App.UI")->SetLevel(0x3, false);
        ASSERT_TRUE(root.Root().SetLogLevels("R = 2; R.App.UI.Qml = 3"));
        EXPECT_EQ(0x1Fu, MaskOf(*tree.m_nodes.at("R.App.UI")));
        EXPECT_EQ(0x7Fu, MaskOf(*tree.m_nodes.at("R.App.UI.Qml")));
        // The new text replaces the old one instead of adding to it, so R.App.UI is back at the
        // full mask.
        ASSERT_TRUE(root.Root().SetLogLevels("R.Other = 1]"));
        EXPECT_EQ(0xFFFFFFFFu, MaskOf(*tree.m_nodes.at("R.App.UI")));
        EXPECT_EQ(0x1u, MaskOf(*tree.m_nodes.at("R.Other")));
    }

    TEST(LevelOptionsTest, SummaryListsOptionsInNodeOrder)
    {
        // Legacy 2 is level 5, named Warning, hence "Warning]". The mask 0xFFFF has no gaps and
        // gets a name as well, whereas 0x5 has one and stays a hex number.
        EXPECT_EQ("R = Warning]\nR.App.UI = Info]\nR.App.UI.Qml = Warning]",
                  ParseLogLevelOptions("R.App.UI.Qml = 2; R.App.UI = 3; R = 2").m_summary);
        EXPECT_EQ("R = 0x00000005 (LogError/Important)\nR.App = User]",
                  ParseLogLevelOptions("R.App = 0xFFFF; R = 0x5").m_summary);
        EXPECT_EQ("", ParseLogLevelOptions(" ; ").m_summary);
    }

    // Returns the message of the ESS::Exception, or "no error", so that a text accepted by mistake
    // fails the comparison with a readable value.
    std::string ParseError(const std::string& options)
    {
        try
        {
            ParseLogLevelOptions(options);
        }
        catch (const ESS::Exception& e)
        {
            return Utils::WstringToUtf8(e.Message());
        }
        return "no error";
    }

    TEST(LevelOptionsTest, BadOptionsThrowAndSayWhy)
    {
        const struct
        {
            const char* options;
            const char* error;
        } cases[] = {
            {"R = 0x", "Unable to parse mode '0x' for node 'R'"},
            {"R = 0x123456789", "Unable to parse mode '0x123456789' for node 'R'"},
            {"R = 0x1G", "Unable to parse mode '0x1G' for node 'R'"},
            {"R = 33]", "Unable to parse mode '33]' for node 'R'"},
            {"R = -1]", "Unable to parse mode '-1]' for node 'R'"},
            {"R = ", "Unable to parse mode '' for node 'R'"},
            {"R = 5", "Can't map legacy level 5"},
            {"R.App = 2; R = 3; garbage", "Can't find '=' in garbage"},
            {"R = 1; R = 2", "Duplicate key 'R'"},
        };
        // "5" and "33]" fail for different reasons: without ']' the number goes through the legacy
        // table, which has no 5, and with ']' it must lie within 0 to 32.
        for (const auto& c : cases)
            EXPECT_EQ(c.error, ParseError(c.options)) << c.options;

        // These fail in the number conversion itself. "0X1F" is among them because the mask prefix
        // has to be a lower-case 0x.
        for (const char* notANumber : {"R = 0X1F", "R = x]", "R = 2 3", "R = 70000]"})
            EXPECT_THROW(ParseLogLevelOptions(notANumber), BadLexicalCast) << notANumber;
    }
}
