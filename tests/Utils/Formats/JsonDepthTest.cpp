#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "Support/SmallStack.h"
#include "Utils/Formats/JsonNode.h"
#include "Utils/Formats/JsonSpirit.h"
#include "Utils/Formats/JsonTexts.h"
#include "Utils/Formats/SimpleJson.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using JsonTextTest::NestedArrays;
    using JsonTextTest::NestedObjects;
    using Utils::JsonNode;

    // Room for the walks of a value at the nesting limit with the sanitizers'
    // frames (ThreadSanitizer's need about 1.5 MiB), yet far too little for
    // even a few bytes of stack per level of a text with a million levels.
    const std::size_t c_stackBytes = 4 * 1024 * 1024;

    const int c_writeOptions[] = {json_spirit::none, json_spirit::pretty_print, json_spirit::single_line_arrays,
                                  json_spirit::raw_utf8 | json_spirit::remove_trailing_zeros};

    // The innermost container of a text from NestedArrays or NestedObjects
    // gets one member or element with this leaf.
    std::wstring WithLeaf(const std::wstring& nested, const std::wstring& leaf)
    {
        const std::size_t inner = nested.find_first_of(L"]}");
        const std::wstring item = (nested[inner] == L']') ? leaf : L"\"k\": " + leaf;
        return nested.substr(0, inner) + item + nested.substr(inner);
    }

    class JsonDepthTest : public testing::TestWithParam<bool>
    {
    protected:
        static std::wstring Text(const std::wstring& leaf)
        {
            const std::size_t depth = 256;
            return WithLeaf(GetParam() ? NestedObjects(depth) : NestedArrays(depth), leaf);
        }
    };

    TEST_P(JsonDepthTest, ValuesAtTheLimitAreReadWrittenComparedAndFreedOnASmallStack)
    {
        const std::wstring text = Text(L"\"leaf\"");
        RunOnSmallStack(c_stackBytes, [&text] {
            json_spirit::wumValue value;
            json_spirit::read_string_or_throw(text, value);
            json_spirit::wValue ordered;
            json_spirit::read_string_or_throw(text, ordered);

            for (int options : c_writeOptions)
            {
                json_spirit::wumValue back;
                json_spirit::read_string_or_throw(json_spirit::write_string(value, options), back);
                EXPECT_EQ(value, back) << options;
                json_spirit::wValue orderedBack;
                json_spirit::read_string_or_throw(json_spirit::write_string(ordered, options), orderedBack);
                EXPECT_EQ(ordered, orderedBack) << options;
            }

            json_spirit::wumValue other;
            json_spirit::read_string_or_throw(Text(L"\"other\""), other);
            EXPECT_NE(value, other);

            // A member of the builder's object is one level down already.
            const json_spirit::wValue& inner = (ordered.type() == json_spirit::array_type)
                                                   ? ordered.get_array().at(0)
                                                   : ordered.get_obj().at(0).value_;
            Utils::JsonObject object;
            object.Add(L"deep", inner);
            json_spirit::wValue built;
            json_spirit::read_string_or_throw(object.ToString(Utils::JsonSingleLineArrays), built);
            EXPECT_EQ(inner, built.get_obj().at(0).value_);
        });
    }

    TEST_P(JsonDepthTest, TreesAtTheLimitAreBuiltWalkedAndFreedOnASmallStack)
    {
        const std::wstring text = Text(L"\"leaf\"");
        RunOnSmallStack(c_stackBytes, [&text] {
            // Few trees: under ThreadSanitizer every allocation at this depth is slow.
            const JsonNode root(text);
            const JsonNode same(text);
            EXPECT_EQ(root, same);

            json_spirit::wumValue compact;
            json_spirit::read_string_or_throw(root.ToString(), compact);
            json_spirit::wumValue pretty;
            json_spirit::read_string_or_throw(root.ToPrettyString(), pretty);
            EXPECT_EQ(compact, pretty);

            const JsonNode::PairList pairs = root.NodePairs(L"p");
            ASSERT_EQ(1u, pairs.size());
            EXPECT_EQ(L"leaf", pairs[0].second);
            EXPECT_EQ(256u, root.ListNodes().size());

            // The leaf by its path, one step per level.
            const std::wstring path = pairs[0].first.substr(2);
            const JsonNode::NodePtr leaf = root.FindNode(path);
            ASSERT_TRUE(leaf) << Utils::WstringToUtf8(path);
            EXPECT_EQ(L"leaf", leaf->AsString());
        });
    }

    INSTANTIATE_TEST_SUITE_P(ArraysAndObjects, JsonDepthTest, testing::Bool(),
                             [](const testing::TestParamInfo<bool>& p) {
                                 return p.param ? "Objects" : "Arrays";
                             });

    TEST(JsonDepthLimitTest, OneLevelBeyondTheLimitIsRefusedByEveryReader)
    {
        EXPECT_EQ(256u, json_spirit::c_maxDepth);
        for (const std::wstring& text : {NestedArrays(257), NestedObjects(257), WithLeaf(NestedArrays(256), L"[]")})
        {
            json_spirit::wumValue value;
            EXPECT_FALSE(json_spirit::read_string(text, value));
            json_spirit::wValue ordered;
            EXPECT_FALSE(json_spirit::read_string(text, ordered));
            EXPECT_FALSE(JsonNode::IsValidJson(text));
        }
    }

    // Refused at the first level too many, without a frame per level and
    // without looking at the rest (no clock: the small stack shows the first).
    TEST(JsonDepthLimitTest, AMillionOpenArraysAreRefusedOnASmallStack)
    {
        const std::wstring text(1000000, L'[');
        RunOnSmallStack(c_stackBytes, [&text] {
            EXPECT_FALSE(JsonNode::IsValidJson(text));
            try
            {
                JsonNode root(text);
                ADD_FAILURE() << "no error";
            }
            catch (const JsonNode::Error& e)
            {
                EXPECT_EQ(JsonTextTest::FormatError("nesting too deep", 1, 257), Utils::WstringToUtf8(e.Message()));
            }
        });
    }
}
