/*
 * Exercises JsonNode from text to tree and back: building from wide JSON text, lookup by path and
 * index, typed reads, writing, equality and the heap a tree keeps. A few helpers turn its wide
 * strings and exceptions into plain values, so tables of cases can run in one loop and a failure
 * names its case. Paths are split at dots, and an array element goes by its holder's name plus
 * index, so the third element of list is list.list[2]. The parse and validity tests share one
 * table, JsonTextTest::TextCases.
 */
#include <cstdint>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/HeapInUse.h"
#include "Utils/Formats/JsonNode.h"
#include "Utils/Formats/JsonTexts.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using Utils::JsonNode;

    // Expected messages and failure notes are narrow, so wide results pass through UTF-8 before
    // they are compared or streamed.
    std::string Narrow(const std::wstring& text)
    {
        return Utils::WstringToUtf8(text);
    }

    // The message of the Error that f throws, or a failure.
    template <class F>
    std::string ErrorOf(F f)
    {
        try
        {
            // An exception of another type is not caught here and fails the calling test by
            // itself.
            f();
        }
        catch (const JsonNode::Error& e)
        {
            return Narrow(e.Message());
        }
        // Reached only if f returned normally. ADD_FAILURE does not leave the test, so the caller
        // still compares the empty string.
        ADD_FAILURE() << "no JsonNode::Error";
        return std::string();
    }

    // Tells whether f ended in a JsonNode::Error. Other exception types pass through, so an
    // unrelated failure is not counted as a refusal.
    template <class F>
    bool Throws(F f)
    {
        try
        {
            f();
            return false;
        }
        catch (const JsonNode::Error&)
        {
            return true;
        }
    }

    // Reads children by index, so the node must be an array: on an object that has members the
    // first node[i] would throw.
    std::vector<std::wstring> ChildNames(const JsonNode& node)
    {
        std::vector<std::wstring> names;
        for (std::size_t i = 0; i < node.SubNodesCount(); ++i)
            names.push_back(node[i].Name());
        return names;
    }

    // An element's name is built from its holder's name, level by level: _ROOT_, then _ROOT_[1],
    // then _ROOT_[1][0]. Below a member the chain starts at the member's name instead, without
    // _ROOT_.
    TEST(JsonNodeTest, ArrayElementsAreNamedAfterTheirHolderAndIndex)
    {
        const JsonNode root(L"[1, [2, 3]]");
        EXPECT_EQ(L"_ROOT_", root.Name());
        EXPECT_THAT(ChildNames(root), testing::ElementsAre(L"_ROOT_[0]", L"_ROOT_[1]"));
        EXPECT_THAT(ChildNames(root[1]), testing::ElementsAre(L"_ROOT_[1][0]", L"_ROOT_[1][1]"));

        const JsonNode object(L"{\"list\": [0, 1, [\"x\", {\"y\": true}]]}");
        // Each step of a path is the full name of a node, so the indexes pile up: list, then
        // list[2], then list[2][0].
        EXPECT_EQ(L"list[2][0]", object[L"list.list[2].list[2][0]"].Name());
        EXPECT_TRUE(object[L"list.list[2].list[2][1].y"].AsBool());
        EXPECT_EQ(3u, object[L"list"].SubNodesCount());
    }

    // Each row sets exactly one kind. IsEmpty holds for scalars as well as for {} and [], since it
    // tells whether a node has children; of the nodes here only the root has any.
    TEST(JsonNodeTest, KindsAndEmptiness)
    {
        // The value of u is 2^64 - 1, too large for a signed 64-bit integer, yet it must count as
        // an integer and not as a real.
        const JsonNode root(L"{\"o\":{}, \"a\":[], \"s\":\"\", \"b\":false, \"i\":1, \"u\":18446744073709551615, "
                            L"\"r\":1.5, \"n\":null}");
        EXPECT_TRUE(root.IsObject());
        EXPECT_FALSE(root.IsEmpty());
        struct Case
        {
            const wchar_t* path;
            bool object, array, string, boolean, integer, real, null;
        };
        const Case cases[] = {
            {L"o", true, false, false, false, false, false, false},
            {L"a", false, true, false, false, false, false, false},
            {L"s", false, false, true, false, false, false, false},
            {L"b", false, false, false, true, false, false, false},
            {L"i", false, false, false, false, true, false, false},
            {L"u", false, false, false, false, true, false, false},
            {L"r", false, false, false, false, false, true, false},
            {L"n", false, false, false, false, false, false, true},
        };
        for (const Case& c : cases)
        {
            const JsonNode& n = root[c.path];
            EXPECT_EQ(c.object, n.IsObject()) << Narrow(c.path);
            EXPECT_EQ(c.array, n.IsArray()) << Narrow(c.path);
            EXPECT_EQ(c.string, n.IsString()) << Narrow(c.path);
            EXPECT_EQ(c.boolean, n.IsBoolean()) << Narrow(c.path);
            EXPECT_EQ(c.integer, n.IsInteger()) << Narrow(c.path);
            EXPECT_EQ(c.real, n.IsReal()) << Narrow(c.path);
            EXPECT_EQ(c.null, n.IsNull()) << Narrow(c.path);
            EXPECT_TRUE(n.IsEmpty()) << Narrow(c.path);
        }
    }

    TEST(JsonNodeTest, ParseFailuresNameTheReasonAndPosition)
    {
        for (const JsonTextTest::TextCase& c : JsonTextTest::TextCases())
        {
            // An empty error marks a text the constructor must take. Otherwise the whole message
            // has to match, reason and position included.
            if (c.error.empty())
                EXPECT_NO_THROW(JsonNode node(c.text)) << c.name;
            else
                EXPECT_EQ(c.error, ErrorOf([&c] { JsonNode node(c.text); })) << c.name;
        }
    }

    // Checked against the table's own valid column, not against an empty error, so the table can
    // hold a text that one entry point takes and the other refuses.
    TEST(JsonNodeTest, IsValidJsonAcceptsAnyValueButNoSyntaxError)
    {
        for (const JsonTextTest::TextCase& c : JsonTextTest::TextCases())
            EXPECT_EQ(c.valid, JsonNode::IsValidJson(c.text)) << c.name;
    }

    TEST(JsonNodeTest, PathsFindNodesAndMissingOnesAreEmptyOrThrow)
    {
        const JsonNode root(L"{\"a\": {\"b\": 1}, \"x.y\": 2}");
        // FindNode reports a miss by a null pointer, so the test has to stop here before the next
        // line dereferences it.
        ASSERT_TRUE(root.FindNode(L"a.b"));
        EXPECT_EQ(1, root.FindNode(L"a.b")->AsInt());
        // Each path misses in its own way: an absent member, a name that is only the start of x.y,
        // a step into a number, wrong case, an empty last step, an empty path, and a member whose
        // name holds a dot, which splitting the path makes unreachable.
        for (const wchar_t* path : {L"a.c", L"x", L"a.b.c", L"A", L"a.", L"", L"x.y"})
        {
            EXPECT_FALSE(root.FindNode(path)) << Narrow(path);
            EXPECT_FALSE(root.NodeExists(path)) << Narrow(path);
        }
        EXPECT_TRUE(root.NodeExists(L"a"));

        const std::string parent = Narrow(root.ToString());
        // The message names the path as it was given and prints the node the lookup started from.
        // Asking for a.c at the root blames the root; asking for c on node a blames a, whose text
        // is { "b": 1 }.
        EXPECT_EQ("Node \"a.c\" does not exist.\nParent node: " + parent, ErrorOf([&root] { root[L"a.c"]; }));
        EXPECT_EQ("Node \"c\" does not exist.\nParent node: { \"b\": 1 }", ErrorOf([&root] { root[L"a"][L"c"]; }));
    }

    TEST(JsonNodeTest, IndexingNeedsAnArrayAndAnIndexInRange)
    {
        const JsonNode array(L"[\"p\", \"q\"]");
        EXPECT_EQ(L"q", array[1].AsString());
        // With two elements the valid indexes are 0 and 1, so 2 is the first bad one.
        EXPECT_EQ("Bad index 2 for node \"_ROOT_\", size: 2", ErrorOf([&array] { array[2]; }));

        const JsonNode object(L"{\"a\": 1}");
        EXPECT_EQ("Node \"_ROOT_\" is not array.", ErrorOf([&object] { object[std::size_t(0)]; }));
    }

    // Integers also read as doubles, but a real does not read as an integer even when it is whole,
    // as 1.0 is. Strings are not parsed: "5" gives no number and "true" no boolean. AsString takes
    // every scalar except null.
    TEST(JsonNodeTest, ConversionsAcceptOnlyTheirKinds)
    {
        const JsonNode root(L"{\"int\": 3, \"neg\": -1, \"big\": 18446744073709551615, \"real\": 1.0, "
                           L"\"t\": true, \"s\": \"5\", \"st\": \"true\", \"n\": null, \"o\": {}, \"a\": []}");
        EXPECT_EQ(3, root[L"int"].AsInt());
        EXPECT_EQ(3u, root[L"int"].AsUInt());
        EXPECT_DOUBLE_EQ(3.0, root[L"int"].AsDouble());
        // The unsigned reading of -1 is its two's-complement bit pattern, 2^64 - 1, the same
        // number that big holds.
        EXPECT_EQ(18446744073709551615u, root[L"neg"].AsUInt());
        EXPECT_EQ(18446744073709551615u, root[L"big"].AsUInt());
        EXPECT_DOUBLE_EQ(1.0, root[L"real"].AsDouble());
        EXPECT_TRUE(root[L"t"].AsBool());

        // What typeid's name returns is up to the compiler, so the expected text is put together
        // from the same call instead of being spelled out.
        const std::string toInt = std::string("' to ") + typeid(std::int64_t).name() + ".\n";
        EXPECT_EQ("Could not convert value of node 'real" + toInt, ErrorOf([&root] { root[L"real"].AsInt(); }));
        EXPECT_EQ("Could not convert value of node 's" + toInt, ErrorOf([&root] { root[L"s"].AsInt(); }));
        // An unsigned value beyond the signed range has no signed reading.
        EXPECT_EQ("Could not convert value of node 'big" + toInt, ErrorOf([&root] { root[L"big"].AsInt(); }));

        // True means the conversion must throw, to match what Throws returns. The row for int
        // therefore refuses AsBool alone.
        struct Refused
        {
            const wchar_t* path;
            bool asInt, asUInt, asDouble, asBool, asString;
        };
        const Refused cases[] = {
            {L"real", true, true, false, true, false}, {L"t", true, true, true, false, false},
            {L"s", true, true, true, true, false},     {L"st", true, true, true, true, false},
            {L"n", true, true, true, true, true},      {L"o", true, true, true, true, true},
            {L"a", true, true, true, true, true},      {L"int", false, false, false, true, false},
            {L"big", true, false, false, true, false},
        };
        for (const Refused& c : cases)
        {
            const JsonNode& n = root[c.path];
            EXPECT_EQ(c.asInt, Throws([&n] { n.AsInt(); })) << Narrow(c.path);
            EXPECT_EQ(c.asUInt, Throws([&n] { n.AsUInt(); })) << Narrow(c.path);
            EXPECT_EQ(c.asDouble, Throws([&n] { n.AsDouble(); })) << Narrow(c.path);
            EXPECT_EQ(c.asBool, Throws([&n] { n.AsBool(); })) << Narrow(c.path);
            EXPECT_EQ(c.asString, Throws([&n] { n.AsString(); })) << Narrow(c.path);
        }
    }

    TEST(JsonNodeTest, IntegerReadingsAtTheEdgesOfBothRanges)
    {
        struct Case
        {
            const wchar_t* text;
            bool intFits;
            // Looked at only when intFits is set; the zeros in the other rows are fillers.
            std::int64_t asInt;
            std::uint64_t asUInt;
        };
        // The text 9223372036854775808 is 2^63, one more than INT64_MAX, so it has no signed
        // reading. INT64_MIN has the same unsigned reading, 2^63, but keeps its signed one.
        const Case cases[] = {
            {L"9223372036854775807", true, INT64_MAX, 9223372036854775807u},
            {L"9223372036854775808", false, 0, 9223372036854775808u},
            {L"18446744073709551615", false, 0, UINT64_MAX},
            {L"0", true, 0, 0},
            {L"-1", true, -1, UINT64_MAX}, // negative values keep their two's-complement unsigned reading
            {L"-9223372036854775808", true, INT64_MIN, 9223372036854775808u},
        };
        for (const Case& c : cases)
        {
            const JsonNode root(std::wstring(L"[") + c.text + L"]");
            const JsonNode& n = root[0];
            EXPECT_EQ(c.asUInt, n.AsUInt()) << Narrow(c.text);
            if (c.intFits)
                EXPECT_EQ(c.asInt, n.AsInt()) << Narrow(c.text);
            else
                EXPECT_TRUE(Throws([&n] { n.AsInt(); })) << Narrow(c.text);
        }
    }

    TEST(JsonNodeTest, AsStringGivesTheValueText)
    {
        // Reals are given with up to 17 significant digits and no trailing zeros: 0.1 shows its
        // rounding, while 100.0 loses its point and looks like an integer. Strings come back
        // unescaped and without quotes.
        const std::vector<std::pair<std::wstring, std::wstring>> cases = {
            {L"true", L"true"},
            {L"false", L"false"},
            {L"12", L"12"},
            {L"-12", L"-12"},
            {L"18446744073709551615", L"18446744073709551615"},
            {L"0.1", L"0.10000000000000001"},
            {L"1.5", L"1.5"},
            {L"100.0", L"100"},
            {L"\"a\\\"b\\n\"", L"a\"b\n"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.second, JsonNode(L"[" + c.first + L"]")[0].AsString()) << Narrow(c.first);
    }

    TEST(JsonNodeTest, CompactTextReadsBackToAnEqualTree)
    {
        EXPECT_EQ(L"{ }", JsonNode(L"{}").ToString());
        EXPECT_EQ(L"[ ]", JsonNode(L"[]").ToString());
        EXPECT_EQ(L"[ 1, \"x\", null, true, [ ], { \"k\": -2 } ]",
                  JsonNode(L"[1,\"x\",null,true,[],{\"k\":-2}]").ToString());

        // Backslashes are escaped twice, for C++ and for JSON: the value of s is say "hi", a tab
        // and one backslash.
        const JsonNode tree(L"{\"s\": \"say \\\"hi\\\"\\t\\\\\", \"r\": 100.0, \"q\\\"k\": [1.5]}");
        const std::wstring text = tree.ToString();
        // Searching for the member inside the text keeps the check free of the order in which
        // members are written.
        EXPECT_NE(std::wstring::npos, text.find(L"\"s\": \"say \\\"hi\\\"\\t\\\\\"")) << Narrow(text);
        EXPECT_NE(std::wstring::npos, text.find(L"\"r\": 100")) << Narrow(text);

        const JsonNode back(text);
        // Members are compared one at a time because the whole trees would differ: r comes back as
        // an integer, and equality tells an integer from a real.
        EXPECT_EQ(tree[L"s"].AsString(), back[L"s"].AsString());
        EXPECT_EQ(1.5, back[L"q\"k"][0].AsDouble());
        EXPECT_TRUE(back[L"r"].IsInteger()); // 100.0 was written as 100
    }

    // Inner nodes are listed as well as leaves, but the root is not, which is why an empty array
    // gives an empty set. The set sorts the paths, so the order in the text does not show.
    TEST(JsonNodeTest, ListNodesGivesEveryPathOnceInOrder)
    {
        const JsonNode root(L"{\"b\": {\"c\": 1}, \"a\": 2, \"l\": [3, {\"d\": []}]}");
        EXPECT_EQ(std::set<std::wstring>({L"a", L"b", L"b.c", L"l", L"l.l[0]", L"l.l[1]", L"l.l[1].d"}),
                  root.ListNodes());
        EXPECT_TRUE(JsonNode(L"[]").ListNodes().empty());
    }

    // A pair's key is the prefix, a dot and the path, so an empty prefix still leaves a leading
    // dot. Containers give no pair of their own, and the empty object in the second case leaves no
    // trace.
    TEST(JsonNodeTest, NodePairsListsLeavesUnderThePrefix)
    {
        EXPECT_EQ(JsonNode::PairList({{L"cfg.a.b", L"true"}}), JsonNode(L"{\"a\": {\"b\": true}}").NodePairs(L"cfg"));
        EXPECT_EQ(JsonNode::PairList({{L"._ROOT_[0]", L"x"}, {L"._ROOT_[1]._ROOT_[1][0]", L"2"}}),
                  JsonNode(L"[\"x\", [2], {}]").NodePairs(L""));
        // Values are read as strings, so a null leaf makes the whole call throw. The message names
        // the node, b, and not its path.
        EXPECT_EQ(std::string("Could not convert value of node 'b' to ") + typeid(std::wstring).name() + ".\n",
                  ErrorOf([] { JsonNode(L"{\"a\": {\"b\": null}}").NodePairs(L"cfg"); }));
    }

    TEST(JsonNodeTest, EqualityComparesValuesNotNamesOrOrder)
    {
        EXPECT_EQ(JsonNode(L"{\"a\": 1, \"b\": [true]}"), JsonNode(L"{\"b\": [true], \"a\": 1}"));
        EXPECT_NE(JsonNode(L"[1]"), JsonNode(L"[2]"));
        const JsonNode root(L"{\"x\": 5, \"y\": 5, \"big\": [9223372036854775808], \"signed\": [1]}");
        // The two nodes differ in name only, and names of the compared nodes do not count.
        EXPECT_EQ(root[L"x"], root[L"y"]);
        EXPECT_NE(JsonNode(L"[1]")[0], JsonNode(L"[1.0]")[0]);
        // The same number held signed and unsigned is two kinds.
        const JsonNode asUnsigned(L"dummy", json_spirit::wumValue(std::uint64_t(1)));
        // Parsing gives 1 as a signed integer, so the unsigned twin has to be built from a
        // json_spirit value directly.
        EXPECT_NE(asUnsigned, root[L"signed"][0]);
        EXPECT_EQ(root, JsonNode(root));
    }

    // The later value replaces the earlier one, kind included: the integer is gone and one child
    // is left.
    TEST(JsonNodeTest, RepeatedMemberKeepsTheLaterValue)
    {
        const JsonNode root(L"{\"a\": 1, \"a\": \"two\"}");
        EXPECT_EQ(1u, root.SubNodesCount());
        EXPECT_EQ(L"two", root[L"a"].AsString());
    }

    // The tree is destroyed at the end of the inner block. A pointer that merely looked into it
    // would dangle, so the found node has to keep its own data and children alive.
    TEST(JsonNodeTest, FoundNodeOutlivesItsTree)
    {
        JsonNode::NodePtr inner;
        {
            const JsonNode root(L"{\"a\": {\"b\": [1, 2]}}");
            inner = root.FindNode(L"a.b");
        }
        ASSERT_TRUE(inner);
        EXPECT_EQ(2, (*inner)[1].AsInt());
        EXPECT_EQ(L"[ 1, 2 ]", inner->ToString());
    }

    // 256 objects, each the member "n" of the one outside it and each with a
    // string of 900 characters beside it.
    std::wstring DeepObjectsWithText()
    {
        // One member is 915 characters, so the text runs to about 234,000. Copying the text below
        // at each of 255 levels would add up to about 30 million characters, some 120 MB at four
        // bytes each.
        const std::wstring member = L"{\"s\": \"" + std::wstring(900, L'x') + L"\", \"n\": ";
        std::wstring text;
        for (int i = 0; i < 255; ++i)
            text += member;
        return text + L"{}" + std::wstring(255, L'}');
    }

    // An array of 1000 arrays under a name of 20000 characters: each element's
    // name repeats it.
    std::wstring ArraysUnderALongName()
    {
        // Spelling out the name for each of the 1000 elements would take 20 million characters,
        // about 80 MB, and the numbers inside them as much again, from a text of only some 24,000
        // characters.
        std::wstring text = L"{\"" + std::wstring(20000, L'a') + L"\": [";
        for (int i = 0; i < 1000; ++i)
            text += L"[0],";
        // Turns the comma after the last element into the bracket that closes the outer array.
        text.back() = L']';
        return text + L"}";
    }

    // The limit for either tree is 16 << 20 bytes, which is 16 MiB: well above the size of the
    // texts and far below the cost of copying.
    TEST(JsonNodeTest, MemoryFollowsTheTextHoweverDeepAndLongItsNames)
    {
        // Each level copying the text below it, or each element its holder's
        // name, would keep a hundred megabytes for either.
        for (const std::wstring& text : {DeepObjectsWithText(), ArraysUnderALongName()})
            EXPECT_LT(HeapKeptBy([&text] { return JsonNode(text); }), std::size_t(16) << 20) << text.size();

        const JsonNode deep(DeepObjectsWithText());
        // The innermost object with text is 254 steps down, the empty one 255.
        std::wstring path = L"n";
        // The path starts with one n and the loop adds 253 more, which makes the 254 steps.
        for (int i = 1; i < 254; ++i)
            path += L".n";
        EXPECT_EQ(deep[path + L".s"].AsString(), std::wstring(900, L'x'));
        EXPECT_TRUE(deep[path + L".n"].IsEmpty());

        const JsonNode arrays(ArraysUnderALongName());
        const std::wstring name(20000, L'a');
        const JsonNode& holder = arrays[name];
        EXPECT_EQ(holder[999].Name(), name + L"[999]");
        EXPECT_EQ(holder[999][0].Name(), name + L"[999][0]");
        EXPECT_EQ(arrays[name + L"." + name + L"[999]." + name + L"[999][0]"].AsInt(), 0);
        // Index 1000 is one past the last element.
        EXPECT_FALSE(arrays.NodeExists(name + L"." + name + L"[1000]"));
        // A step cut off before its closing bracket must not match by its beginning, although
        // elements 99 and 990 to 999 start the same way.
        EXPECT_FALSE(arrays.NodeExists(name + L"." + name + L"[99"));
    }

    TEST(JsonNodeTest, PrettyTextIsIndentedJson)
    {
        const JsonNode root(L"{\"a\": [1, {\"b\": \"x\"}]}");
        EXPECT_EQ(L"{\n    \"a\" : [\n        1,\n        {\n            \"b\" : \"x\"\n        }\n    ]\n}",
                  root.ToPrettyString());
        // The pretty form keeps all 17 significant digits, trailing zeros included, where AsString
        // gives 1.5.
        EXPECT_EQ(L"[\n    1.5000000000000000\n]", JsonNode(L"[1.5]").ToPrettyString());
    }

    // A backslash put in by an escape must not be escaped again, so a newline becomes two
    // characters and not three. The slash, the control character 0x01 and the accented letter pass
    // unchanged, and the narrow and wide forms follow the same rule.
    TEST(JsonNodeTest, EscapeSpecialSymbolsEscapesEachCharacterOnce)
    {
        EXPECT_EQ("a\\\\b\\r\\n\\t\\\"\\b\\f/\x01", JsonNode::EscapeSpecialSymbols(std::string("a\\b\r\n\t\"\b\f/\x01")));
        EXPECT_EQ(L"\\\\n\\n\u00e9", JsonNode::EscapeSpecialSymbols(std::wstring(L"\\n\n\u00e9")));
        EXPECT_EQ("", JsonNode::EscapeSpecialSymbols(std::string()));
    }
}
