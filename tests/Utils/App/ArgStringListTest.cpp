/*
 * Checks Utils::ArgStringList: building it from argc and argv, writing it as JSON, reading it back
 * and converting it to wide text. Arguments are bytes in the locale's encoding while the JSON form
 * is Unicode, so the fixture fixes Qt's locale codec for each test, and some tests switch it to
 * show which side depends on it. MakeList and FromJson build lists and ToTexts turns them into
 * plain vectors for comparison. The table c_jsonCases serves both directions, so a change to the
 * written form has to keep the reading test passing.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <QTextCodec>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/ScopedCtype.h"
#include "Utils/App/ArgStringList.h"
#include "Utils/Formats/JsonFixUtf16.h"
#include "Utils/Formats/JsonNode.h"
#include "Utils/Memory/ByteArray.h"

namespace
{
    using testing::ElementsAre;
    using Texts = std::vector<std::string>;

    // Takes the texts by value because argv needs writable characters. The pointer array is local,
    // so it is valid only while the list is being constructed.
    Utils::ArgStringList MakeList(Texts texts)
    {
        std::vector<char*> argv;
        for (std::string& s : texts)
            argv.push_back(s.data());
        // Ends the array as main's argv does; the count passed on leaves it out.
        argv.push_back(nullptr);
        return Utils::ArgStringList(static_cast<int>(texts.size()), argv.data());
    }

    Texts ToTexts(const Utils::ArgStringList& list)
    {
        return Texts(list.begin(), list.end());
    }

    Utils::ArgStringList FromJson(const std::string& json)
    {
        // Empty text becomes a null array, not a block of size zero. The non-null empty block is
        // tested on its own in ReadsArgumentsUpToTheFirstMissingIndex.
        return Utils::ArgStringList(json.empty() ? Utils::ByteArray() : Utils::ByteArray(json));
    }

    // Every test runs with a fixed locale codec; Qt's own choice comes back after.
    class ArgStringListTest : public testing::Test
    {
    protected:
        void SetUp() override { Use("UTF-8"); }
        void TearDown() override { QTextCodec::setCodecForLocale(nullptr); }

        // The codec must be known to the Qt build in use. A failed ASSERT during SetUp skips the
        // test body, but in a call from the body it leaves only this function.
        void Use(const char* codecName)
        {
            QTextCodec* codec = QTextCodec::codecForName(codecName);
            ASSERT_NE(nullptr, codec) << codecName;
            QTextCodec::setCodecForLocale(codec);
        }
    };

    TEST_F(ArgStringListTest, KeepsEveryArgumentInOrderOnLinux)
    {
        // Two of these begin with prefixes that FilterSpecialArg matches, yet on Linux the
        // constructor keeps them, and the empty argument too.
        const Texts args = {"prog", "-psn_0_1234", "-QMLJSDEBUGGER=port:1", "", "x"};
        EXPECT_EQ(args, ToTexts(MakeList(args)));
        EXPECT_TRUE(MakeList({}).empty());
    }

    TEST_F(ArgStringListTest, FilterSpecialArgMatchesLauncherPrefixesInAnyCase)
    {
        // The whole prefix has to stand at the very start, and nothing need follow it: "-psn_"
        // matches while "-psn" and "--psn_0" do not.
        const std::vector<std::pair<std::string, bool>> cases = {
            {"-psn_0_1234", true},       {"-PSN_0_1", true},   {"-psn_", true},
            {"-qmljsdebugger=port:1", true}, {"-QMLJSDEBUGGER", true}, {"-QmlJsDebugger", true},
            {"-psn", false},             {"psn_0", false},     {"--psn_0", false},
            {"x-psn_0", false},          {"-qmljs", false},    {"", false},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.second, Utils::ArgStringList::FilterSpecialArg(c.first)) << c.first;
    }

    // The writer's layout: one indented member a line.
    std::string Object(const Texts& members)
    {
        std::string text = "{\n";
        // Each member but the last gets a comma. With no members the result is just the two braces
        // on separate lines.
        for (std::size_t i = 0; i < members.size(); ++i)
            text += "    " + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
        return text + "}";
    }

    struct JsonCase
    {
        Texts args;
        std::string json; // UTF-8
    };

    // Beyond ASCII everything is escaped, whatever the process's locale.
    const std::vector<JsonCase> c_jsonCases = {
        {{}, Object({})},
        {{"a", "b"}, Object({R"("arg0" : "a")", R"("arg1" : "b")"})},
        {{"say \"hi\"", "C:\\dir\\", "a/b"},
         Object({R"("arg0" : "say \"hi\"")", R"("arg1" : "C:\\dir\\")", R"("arg2" : "a/b")"})},
        {{"tab\tnl\nbell\x01"}, Object({R"("arg0" : "tab\tnl\nbell\u0001")"})},
        {{"", " "}, Object({R"("arg0" : "")", R"("arg1" : " ")"})},
        {{"caf\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"},
         Object({R"("arg0" : "caf\u00E9")", R"("arg1" : "\u4E2D")", R"("arg2" : "\uD83D\uDE00")"})},
        // Members keep list order: "arg10" follows "arg9".
        {{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
         Object({R"("arg0" : "0")", R"("arg1" : "1")", R"("arg2" : "2")", R"("arg3" : "3")", R"("arg4" : "4")",
                 R"("arg5" : "5")", R"("arg6" : "6")", R"("arg7" : "7")", R"("arg8" : "8")", R"("arg9" : "9")",
                 R"("arg10" : "10")"})},
    };

    TEST_F(ArgStringListTest, SerializeWritesOneMemberPerArgumentInListOrder)
    {
        // Runs the whole table under both character types, since the written bytes must not change
        // with the C library's locale.
        for (const char* ctype : {"C", "C.UTF-8"})
        {
            const ScopedCtype locale(ctype);
            ASSERT_TRUE(locale.Ok()) << ctype;
            for (const JsonCase& c : c_jsonCases)
            {
                const Utils::ByteArray bytes = MakeList(c.args).Serialize();
                ASSERT_FALSE(bytes.IsNull());
                EXPECT_EQ(c.json, Utils::ByteArrayToString(bytes)) << ctype;
            }
        }
    }

    TEST_F(ArgStringListTest, SerializedFormReadsBackUnchanged)
    {
        // The last text of the non-ASCII case is U+1F600. Less 0x10000 that is 0xF600, whose upper
        // ten bits 0x3D and lower ten 0x200 give the pair D83D and DE00. Reading has to join the
        // two again.
        Utils::detail::InstallJsonFixUtf16(); // the escaped pair above must come back as one character
        for (const JsonCase& c : c_jsonCases)
            EXPECT_EQ(c.args, ToTexts(Utils::ArgStringList(MakeList(c.args).Serialize()))) << c.json;
    }

    TEST_F(ArgStringListTest, JsonFormDoesNotDependOnTheLocaleEncoding)
    {
        // In this encoding 0xC0 is U+0410 and 0xE1 is U+0431, and the JSON holds those code
        // points, not the locale's bytes. Reading turns them back into the two bytes. The last
        // check shows that JSON input is taken as UTF-8 even under this codec.
        Use("Windows-1251");
        const Utils::ArgStringList list = MakeList({"\xc0\xe1"}); // Cyrillic "Аб"
        const Utils::ByteArray bytes = list.Serialize();
        EXPECT_EQ(Object({R"("arg0" : "\u0410\u0431")"}), Utils::ByteArrayToString(bytes));
        EXPECT_THAT(ToTexts(Utils::ArgStringList(bytes)), ElementsAre("\xc0\xe1"));
        EXPECT_THAT(ToTexts(FromJson("{\"arg0\":\"\xd0\x90\xd0\xb1\"}")), ElementsAre("\xc0\xe1"));
    }

    struct ReadCase
    {
        std::string json;
        Texts args;
    };

    // Reading asks for arg0, arg1 and so on and ends at the first gap, so an arg2 without an arg1
    // is dropped and the order of members in the text does not matter. Names must match exactly:
    // arg00 is not arg0. Of two equal names the last one wins.
    TEST_F(ArgStringListTest, ReadsArgumentsUpToTheFirstMissingIndex)
    {
        // Numbers and booleans are taken as their text, so the largest unsigned 64-bit value keeps
        // all its digits. Comments and text after the closing brace are accepted, and an array is
        // valid but has no named members.
        const std::vector<ReadCase> cases = {
            {"", {}},
            {"{}", {}},
            {R"({"arg0":"a","arg2":"c"})", {"a"}},
            {R"({"arg1":"b"})", {}},
            {R"({"arg1":"b","arg0":"a"})", {"a", "b"}},
            {R"({"arg00":"x","arg0":"y","arg01":"z"})", {"y"}},
            {R"({"other":{"arg0":"nested","arg1":"n"},"arg0":"top"})", {"top"}},
            {R"({"arg0":"first","arg0":"second"})", {"second"}},
            {R"({"arg0":5,"arg1":true,"arg2":-1.5,"arg3":18446744073709551615})",
             {"5", "true", "-1.5", "18446744073709551615"}},
            {R"({"arg0":"\u00e9\ud83d\ude00","arg1":"a\"b\\c\/d"})", {"\xc3\xa9\xf0\x9f\x98\x80", "a\"b\\c/d"}},
            {"{\"arg0\":\"\xc3\xa9\"}", {"\xc3\xa9"}},
            {" {\n \"arg0\" : \"a\" , // note\n \"arg1\" : /* b */ \"b\" }\n", {"a", "b"}},
            {R"({"arg0":"a"} trailing)", {"a"}},
            {R"(["a","b"])", {}},
        };
        Utils::detail::InstallJsonFixUtf16();
        for (const ReadCase& c : cases)
            EXPECT_EQ(c.args, ToTexts(FromJson(c.json))) << c.json;

        // Size zero but not null, unlike what FromJson passes for empty text. Both must give an
        // empty list and not a parse error.
        const Utils::ByteArray emptyBlock(std::size_t(0), std::uint8_t(0), 16);
        ASSERT_FALSE(emptyBlock.IsNull());
        EXPECT_TRUE(Utils::ArgStringList(emptyBlock).empty());
    }

    TEST_F(ArgStringListTest, TextThatIsNoJsonObjectOrArrayThrows)
    {
        // Blanks alone throw, although input of no bytes at all reads as an empty list. A bare
        // string is refused too, as the top level has to be an object or an array.
        for (const std::string& json :
             Texts{"{", "not json", R"({"arg0":})", R"({"arg0" "a"})", R"({"arg0":"a",})", "\xff", "   ", R"("arg0")"})
            EXPECT_THROW(FromJson(json), Utils::JsonNode::Error) << json;
    }

    TEST_F(ArgStringListTest, MemberWithoutAScalarTextThrows)
    {
        // The second text has a usable arg0, but the bad arg1 still makes the whole construction
        // throw; no partial list comes out.
        for (const std::string& json : Texts{R"({"arg0":null})", R"({"arg0":"a","arg1":[1]})", R"({"arg0":{}})"})
            EXPECT_THROW(FromJson(json), Utils::JsonNode::Error) << json;
    }

    TEST_F(ArgStringListTest, DeeplyNestedInputIsRefusedWithoutRecursing)
    {
        // A parser that recursed would need a stack frame for each of the 100000 levels and could
        // crash the test process. The test wants an ordinary exception instead.
        const std::size_t depth = 100000;
        const std::string nested = std::string(depth, '[') + std::string(depth, ']');
        EXPECT_THROW(FromJson(R"({"arg0":)" + nested + "}"), Utils::JsonNode::Error);
    }

    TEST_F(ArgStringListTest, ToLocaleConvertsEachArgument)
    {
        EXPECT_THAT(MakeList({"a", "caf\xc3\xa9", ""}).ToLocale(), ElementsAre(L"a", L"caf\u00e9", L""));
        // The same call now decodes with another codec: the single byte 0xC0, which is not valid
        // UTF-8, becomes U+0410.
        Use("Windows-1251");
        EXPECT_THAT(MakeList({"\xc0"}).ToLocale(), ElementsAre(L"\u0410"));
    }

    TEST_F(ArgStringListTest, ExistsInContValueComparesWholeArgumentsExactly)
    {
        const Utils::ArgStringList list = MakeList({"prog", "--cr-trace", "x"});
        // Near misses differ by case, by a cut-off end or by one trailing blank. None of them may
        // match, nor may an empty text, as the list holds no empty argument.
        const std::vector<std::pair<std::string, bool>> cases = {
            {"--cr-trace", true}, {"x", true}, {"prog", true}, {"--CR-TRACE", false},
            {"--cr", false},      {"--cr-trace ", false},      {"", false},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.second, Utils::ExistsInContValue(list, std::string(c.first))) << c.first;
    }
}
