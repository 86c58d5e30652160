/*
 * Checks how a tree of log nodes names its members, hands level masks down and reports its own
 * life cycle. A test builds nodes under the fixture's root, each from a reference to its parent,
 * and compares the records the root has captured. Taking records empties the capture, so tests
 * often drop the construction records before the step they check. The death tests instead match
 * the report of a process that ends inside the tested statement.
 */
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmLogV2/Log.h"
#include "QmLogV2/LogRoot.h"
#include "Support/FatalText.h"
#include "Support/LogTestRoot.h"

namespace
{
    using namespace QmLogV2;
    using ::testing::ElementsAre;
    using ::testing::HasSubstr;
    using ::testing::MatchesRegex;

    class LogTest : public ::testing::Test
    {
    protected:
        // With generator false the name is used as given and has to be unique among its siblings;
        // with true the parent appends a number. The caller owns the handle, so a test picks the
        // order of destruction.
        std::unique_ptr<Log> Child(Log& parent, const std::string& name, bool generator = false,
                                   ChildrenDetach detach = ChildrenDetach::Forbidden)
        {
            return std::make_unique<Log>(parent, name, generator, detach);
        }

        LogTestRoot m_root;
    };

    TEST_F(LogTest, SecondUniqueChildOfTheSameNameGetsAnErrorNameAndARecord)
    {
        const auto app = Child(m_root.R(), "App");
        const auto first = Child(*app, "Worker");
        m_root.Take();
        // The first Worker is still alive, so its name is taken. The constructor falls back to a
        // suffixed name instead of failing, and the parent, not the new node, carries the record.
        const auto second = Child(*app, "Worker");

        EXPECT_EQ("R.App.Worker", first->FullName());
        EXPECT_EQ("R.App.Worker_err-0", second->FullName());
        const auto records = m_root.Take();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ("LogError", records[0].Tag());
        EXPECT_EQ("R.App", records[0].Path());
        EXPECT_EQ(L"Unique name 'Worker' conflict, use 'Worker_err-0' instead", records[0].Text());
    }

    TEST_F(LogTest, GeneratedNumbersAreNeverReused)
    {
        const auto parent = Child(m_root.R(), "P");
        auto bench = Child(*parent, "Bench", true);
        EXPECT_EQ("R.P.Bench-0", bench->FullName());
        bench.reset();
        bench = Child(*parent, "Bench", true);
        EXPECT_EQ("R.P.Bench-1", bench->FullName());
        // The counter belongs to the parent and not to the base name: two Bench nodes used 0 and
        // 1, so the first unnamed node, whose base becomes log, gets 2.
        const auto unnamed = Child(*parent, "", true);
        EXPECT_EQ("R.P.log-2", unnamed->FullName());
    }

    TEST_F(LogTest, GeneratorSkipsNamesThatAUniqueSiblingTook)
    {
        const auto parent = Child(m_root.R(), "P");
        const auto taken = Child(*parent, "Bench-0");
        const auto generated = Child(*parent, "Bench", true);
        EXPECT_EQ("R.P.Bench-1", generated->FullName());
    }

    TEST_F(LogTest, NewNodeInheritsOrTakesTheMapperMaskAndSaysWhich)
    {
        const auto parent = Child(m_root.R(), "App");
        parent->SetLevel(0x7F, false);
        // The mapper answers for one path only; none leaves a new node with its parent's mask,
        // here 0x7F.
        m_root.Root().SetLevelMask([](const Path& path) -> boost::optional<LogLevelMask> {
            if (path.FullName() == "R.App.Configured")
                return LogLevelMask(0xFF);
            return boost::none;
        });
        // The mapper recomputed the tree: give the parent its explicit mask back.
        parent->SetLevel(0x7F, false);
        m_root.Take();

        const auto inherited = Child(*parent, "Plain");
        const auto configured = Child(*parent, "Configured");
        EXPECT_EQ(0x7Fu, MaskOf(*inherited));
        EXPECT_EQ(0xFFu, MaskOf(*configured));
        // Addresses differ from run to run, hence the patterns. Mask 0x7F is shown as Info] and
        // 0xFF as LogTrace].
        EXPECT_THAT(m_root.TakeTexts("LogInfo"),
                    ElementsAre(MatchesRegex("ctor\\(0x[0-9a-f]+\\), lev 'Info\\]' inherited"),
                                MatchesRegex("ctor\\(0x[0-9a-f]+\\), lev 'LogTrace\\]' from config")));
    }

    TEST_F(LogTest, RecursiveSetLevelReachesDescendantsAndIsLoggedUnderTheOldMask)
    {
        const auto app = Child(m_root.R(), "App");
        const auto ui = Child(*app, "UI");
        const auto qml = Child(*ui, "Qml");
        m_root.Take();

        app->SetLevel(0, true);
        EXPECT_EQ(0u, MaskOf(*app));
        EXPECT_EQ(0u, MaskOf(*ui));
        EXPECT_EQ(0u, MaskOf(*qml));
        EXPECT_EQ(0xFFFFFFFFu, MaskOf(m_root.R()));
        EXPECT_THAT(m_root.TakeTexts("LogInfo"), ElementsAre("Set level 'Off' recursive"));

        ui->SetLevel(0x1F, false);
        EXPECT_EQ(0x1Fu, MaskOf(*ui));
        EXPECT_EQ(0u, MaskOf(*qml));
        EXPECT_TRUE(m_root.TakeTexts("LogInfo").empty()); // LogInfo was off on UI
    }

    TEST_F(LogTest, TreeListingIndentsOrShowsFullNames)
    {
        const auto app = Child(m_root.R(), "App");
        const auto ui = Child(*app, "UI");
        ui->SetLevel(0x7F, false);
        // The untouched full mask prints as 32] and 0x7F as Info]. With true, each level indents
        // by four spaces and shows short names; with false, full names stand unindented.
        EXPECT_EQ("App                  = 32]\n"
                  "    UI               = Info]",
                  app->ListTree(true));
        EXPECT_EQ("R.App                = 32]\n"
                  "R.App.UI             = Info]",
                  app->ListTree(false));
    }

    TEST_F(LogTest, ForbiddenDetachIsAnErrorRecordAndTheChildLivesOn)
    {
        auto parent = Child(m_root.R(), "App");
        auto child = Child(*parent, "Child");
        m_root.Take();

        // Only the handle goes away here: the node stays in the tree as long as its child does, so
        // no plain dtor record for R.App appears yet.
        parent.reset();
        auto records = m_root.Take();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("Error", records[0].Tag());
        EXPECT_EQ("R.App", records[0].Path());
        EXPECT_EQ(L"dtor: 0 copy remains + 1 children\n"
                  L"App                  = 32]\n"
                  L"    Child            = 32]",
                  records[0].Text());

        child->Add(g_info, "still here");
        // Releasing the last child also ends the waiting parent, which gives the order child dtor,
        // then parent dtor.
        child.reset();
        records = m_root.Take();
        ASSERT_EQ(3u, records.size());
        EXPECT_EQ(L"still here", records[0].Text());
        EXPECT_EQ("R.App.Child", records[1].Path());
        EXPECT_EQ(L"dtor", records[1].Text());
        EXPECT_EQ("R.App", records[2].Path());
        EXPECT_EQ(L"dtor", records[2].Text());
    }

    TEST_F(LogTest, AllowedDetachIsOnlyNotedWithTheShortSummary)
    {
        // Debug mode makes a forbidden detach fatal; an allowed one must still be just a record.
        m_root.Root().SetDebugMode(true);
        auto parent = Child(m_root.R(), "App", false, ChildrenDetach::Allowed);
        std::vector<std::unique_ptr<Log>> children;
        for (int i = 0; i < 5; ++i)
            children.push_back(Child(*parent, "C" + std::to_string(i)));
        m_root.Take();

        parent.reset();
        EXPECT_THAT(m_root.TakeTexts("LogInfo"), ElementsAre("dtor: 0 copy remains + 5 children\nC0\nC1\n..."));
        children.clear();
    }

    TEST_F(LogTest, ShortSummaryOfTwoChildrenHasNoEllipsis)
    {
        auto parent = Child(m_root.R(), "App", false, ChildrenDetach::Allowed);
        auto a = Child(*parent, "A");
        auto b = Child(*parent, "B");
        m_root.Take();
        parent.reset();
        // Two names is the most the summary lists, so nothing is cut here, while five children end
        // in an ellipsis.
        EXPECT_THAT(m_root.TakeTexts("LogInfo"), ElementsAre("dtor: 0 copy remains + 2 children\nA\nB"));
    }

    using LogDeathTest = LogTest;

    TEST_F(LogDeathTest, ForbiddenDetachIsFatalInDebugMode)
    {
        m_root.Root().SetDebugMode(true);
        // A substring match is used because the report holds characters such as + that a pattern
        // would treat as operators.
        EXPECT_DEATH(
            {
                auto parent = Child(m_root.R(), "App");
                auto child = Child(*parent, "Child");
                parent.reset();
            },
            HasSubstr(">>>\nQmLog detached children, node R.App; dtor: 0 copy remains + 1 children\n"));
    }

    TEST_F(LogDeathTest, BadNamesAreFatal)
    {
        // The fatal report decodes the text, so a lone non-ASCII byte shows as whatever it becomes.
        const struct
        {
            std::string name;
            // The dump in brackets shows the raw bytes, so c3 is matched exactly even where the
            // decoded name needs a wildcard.
            std::string regex;
        } cases[] = {
            {"a.b", FatalText("Bad log name 'a.b' (61 2e 62)")},
            {"caf\xC3", ">>>\nBad log name 'caf.*' \\(63 61 66 c3\\)\n<<<"},
            {"tab\t", FatalText("Bad log name 'tab\t' (74 61 62 09)")},
        };
        for (const auto& c : cases)
            EXPECT_DEATH(Child(m_root.R(), c.name), c.regex) << c.name;
        EXPECT_DEATH(Child(m_root.R(), ""), FatalText("!origName.empty()"));
    }

    TEST_F(LogDeathTest, UseOfADestroyedHandleIsFatal)
    {
        // A local buffer keeps the memory in place after the explicit destructor call; deleting a
        // heap handle would free it as well.
        alignas(Log) unsigned char storage[sizeof(Log)];
        EXPECT_DEATH(
            {
                Log* pLog = new (storage) Log(m_root.R(), "Gone", false, ChildrenDetach::Forbidden);
                pLog->~Log();
                pLog->FullName();
            },
            ">>>\nLog node\\(0x[0-9a-f]+\\) is dead\n<<<");
    }

    TEST_F(LogDeathTest, LevelBelowOneIsFatal)
    {
        EXPECT_DEATH(m_root.R().Active(0), FatalText("level > 0"));
    }
}
