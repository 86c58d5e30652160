/*
 * Checks how log tags get their name and level. A tag built without a name derives it from its
 * class name when Name is first called, under the mutex the caller passes, and CutTag does the
 * shortening. FillName sets a name directly and may succeed only once for a tag. Misuse of names
 * and levels ends the process, so those cases run as death tests.
 */
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Mutex.h"
#include "QmLogV2/Tag.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"

namespace
{
    using namespace QmLogV2;

    // The class names here are the test input: this one has the "Tag" prefix before a capital
    // letter, and renaming it changes the expected result.
    class TagPacket : public UserTag
    {
    };

    // Starts with "Tag" before a small letter, so the name must stay whole.
    class Tagger : public UserTag
    {
    };

    class MyOwnTag : public UserTag
    {
    };

    // Exposes the protected unnamed constructor.
    class NamelessTag : public Tag
    {
    public:
        // Passes a level and no name, which leaves the name open for FillName.
        explicit NamelessTag(LogLevel level) : Tag(level) {}
    };

    TEST(TagTest, UnnamedTagsAreNamedAfterTheirClass)
    {
        Platform::MutexRecursive mutex;
        const struct
        {
            // The reference extends the life of the temporary to that of the array and keeps its
            // derived type. A Tag held by value would be sliced and lose the class the name comes
            // from.
            const Tag& tag;
            const char* name;
        } cases[] = {
            {TagPacket(), "Packet"},
            {UserTag(), "User"},
            {Tagger(), "Tagger"},
            {MyOwnTag(), "MyOwn"},
        };
        for (const auto& c : cases)
        {
            EXPECT_STREQ(c.name, c.tag.Name(mutex));
            EXPECT_EQ(16, c.tag.Level());
        }
    }

    TEST(TagTest, CutTagDropsTagPrefixBeforeCapitalOrTagSuffix)
    {
        // The match is case-sensitive and one cut at most is made: "TagTag" loses its prefix and
        // stays "Tag". "Tag" alone is kept, since a cut would leave nothing.
        const struct
        {
            const char* in;
            const char* out;
        } cases[] = {{"Tag", "Tag"},       {"Tg", "Tg"},         {"TagX", "X"},          {"TagPacket", "Packet"},
                     {"Tagger", "Tagger"}, {"UserTag", "User"},  {"TagTag", "Tag"},      {"Tagtag", "Tagtag"},
                     {"XTag", "X"},        {"Plain", "Plain"}};
        for (const auto& c : cases)
            EXPECT_EQ(c.out, Tag::CutTag(c.in)) << c.in;
    }

    TEST(TagTest, StandardTagsCarryTheirNamesAndLevels)
    {
        Platform::MutexRecursive mutex;
        // Has to come before the names and levels of the global tags are read.
        InitStandartTags();
        const struct
        {
            const Tag& tag;
            const char* name;
            LogLevel level;
        } cases[] = {{g_important, "Important", 1}, {g_error, "Error", 2},     {g_logError, "LogError", 3},
                     {g_logTraceOnce, "LogTraceOnce", 4}, {g_warning, "Warning", 5}, {g_logInfo, "LogInfo", 6},
                     {g_info, "Info", 7},           {g_logTrace, "LogTrace", 8}};
        for (const auto& c : cases)
        {
            EXPECT_STREQ(c.name, c.tag.Name(mutex));
            EXPECT_EQ(c.level, c.tag.Level()) << c.name;
            EXPECT_FALSE(c.tag.NoTrimm()) << c.name;
        }
    }

    TEST(TagTest, CopyKeepsTheNameAfterTheOriginalIsGone)
    {
        Platform::MutexRecursive mutex;
        // On the heap, so that the original can be destroyed before the copy is asked for its
        // name.
        auto original = std::make_unique<NamelessTag>(9);
        const std::string name = "Dynamic" + std::to_string(9);
        original->FillName(&name, nullptr);
        const Tag copy(*original);
        original.reset();
        EXPECT_STREQ("Dynamic9", copy.Name(mutex));
        EXPECT_EQ(9, copy.Level());
    }

    TEST(TagTest, ConcurrentFirstUsesNameTheTagOnce)
    {
        // Both threads must pass the same mutex, as it is what puts their first calls in order.
        Platform::MutexRecursive mutex;
        const TagPacket tag;
        // Holds both threads back until they exist, which makes it likelier that their first calls
        // to Name overlap.
        Gate start;
        const char* names[2] = {nullptr, nullptr};
        std::thread a([&]() {
            start.WaitOpen();
            names[0] = tag.Name(mutex);
        });
        std::thread b([&]() {
            start.WaitOpen();
            names[1] = tag.Name(mutex);
        });
        start.Open();
        a.join();
        b.join();
        EXPECT_STREQ("Packet", names[0]);
        // Compares pointers and not texts: both callers must get the one stored name.
        EXPECT_EQ(names[0], names[1]);
    }

    using TagDeathTest = ::testing::Test;

    TEST_F(TagDeathTest, NamingMisuseIsFatal)
    {
        const std::string empty;
        const std::string name = "N";
        // The second call must fail even though it brings the same name. Each death statement runs
        // in a child process, so the test process goes on.
        EXPECT_DEATH(
            {
                NamelessTag tag(3);
                tag.FillName(&name, nullptr);
                tag.FillName(&name, nullptr);
            },
            FatalText("!m_nameFilled.load()"));
        EXPECT_DEATH(NamelessTag(3).FillName(&empty, nullptr), FatalText("!pName->empty()"));
        EXPECT_DEATH(NamelessTag(3).FillName(nullptr, ""), FatalText("pChName[0] != 0"));
        EXPECT_DEATH(NamelessTag(3).FillName(nullptr, nullptr), FatalText("(pName != nullptr) || (pChName != nullptr)"));
        // A name given to the constructor counts as filled, so FillName is refused on its very
        // first call.
        EXPECT_DEATH(Tag("X", KnownLogLevel::User).FillName(nullptr, "Y"), FatalText("!m_nameFilled.load()"));
    }

    TEST_F(TagDeathTest, LevelOutsideOneToThirtyOneIsFatal)
    {
        // The same condition guards both constructors and SetLevel, hence one expected text for
        // all three.
        const char* text = "(level > 0) && (level < c_logLevelCount)";
        EXPECT_DEATH(Tag("Zero", KnownLogLevel::Off), FatalText(text));
        EXPECT_DEATH(NamelessTag(32), FatalText(text));
        EXPECT_DEATH(UserTag().SetLevel(0), FatalText(text));
    }
}
