/*
 * Checks how a Utils::JsonObject becomes text, reads back as a Utils::JsonNode, tests the type of
 * a value and turns into a QByteArray. The fixture fills one object with a repeated name, a value
 * holding quotes and a value with a non-ASCII letter, so the tests that print it meet ordering,
 * escaping and encoding at once. The format options decide the layout and whether that letter
 * leaves as an escape or as raw UTF-8.
 */
#include <string>

#include <gtest/gtest.h>

#include "Utils/Formats/JsonNode.h"
#include "Utils/Formats/SimpleJson.h"
#include "Utils/Qt/QtHelpers.h"
#include "Utils/Text/StringConv.h"

namespace
{
    class SimpleJsonTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            m_json.Add(L"b", L"1");
            m_json.Add(L"a", L"\"q\"");
            // The second "b" is added beside the first and replaces nothing, so the text lists b,
            // a, b.
            m_json.Add(L"b", L"caf\u00e9");
        }
        Utils::JsonObject m_json;
    };

    TEST_F(SimpleJsonTest, MembersKeepInsertionOrderAndRepeats)
    {
        EXPECT_EQ(LR"({"b":"1","a":"\"q\"","b":"caf\u00E9"})", m_json.ToString(Utils::JsonNoFormatOptions));
        // With no array in the object, JsonSingleLineArrays shows just its indented form: four
        // spaces a member and " : " after the name.
        EXPECT_EQ(L"{\n    \"b\" : \"1\",\n    \"a\" : \"\\\"q\\\"\",\n    \"b\" : \"caf\\u00E9\"\n}",
                  m_json.ToString(Utils::JsonSingleLineArrays));
        EXPECT_EQ(L"{\n}", Utils::JsonObject().ToString(Utils::JsonPrettyPrint));
    }

    TEST_F(SimpleJsonTest, TextReadsBackIntoTheTree)
    {
        const Utils::JsonNode back(m_json.ToString(Utils::JsonSingleLineArrays));
        EXPECT_EQ(L"\"q\"", back[L"a"].AsString());
        EXPECT_EQ(L"caf\u00e9", back[L"b"].AsString()); // the later of the two
    }

    TEST_F(SimpleJsonTest, CheckTypeAcceptsOnlyObjects)
    {
        EXPECT_NO_THROW(m_json.CheckType(json_spirit::wValue(json_spirit::wObject())));
        for (const json_spirit::wValue& other : {json_spirit::wValue(json_spirit::wArray()), json_spirit::wValue(L"{}"),
                                                 json_spirit::wValue()})
        {
            // ADD_FAILURE records the miss without leaving the loop, so the remaining types are
            // still tried. The string L"{}" is refused because the type of the value counts, not
            // its text.
            try
            {
                m_json.CheckType(other);
                ADD_FAILURE() << "accepted type " << other.type();
            }
            catch (const Utils::JsonError& e)
            {
                EXPECT_EQ(L"Not an object.", e.Message());
            }
        }
    }

    TEST_F(SimpleJsonTest, JsonToQArrayIsTheTextInUtf8)
    {
        EXPECT_EQ(QByteArray(R"({"b":"1","a":"\"q\"","b":"caf\u00E9"})"),
                  Utils::JsonToQArray(m_json, Utils::JsonNoFormatOptions));
        EXPECT_EQ(QByteArray("{\"b\":\"1\",\"a\":\"\\\"q\\\"\",\"b\":\"caf\xc3\xa9\"}"),
                  Utils::JsonToQArray(m_json, Utils::JsonRawUtf8));
        EXPECT_EQ(QByteArray::fromStdString(Utils::WstringToUtf8(m_json.ToString(Utils::JsonSingleLineArrays))),
                  Utils::JsonToQArray(m_json, Utils::JsonSingleLineArrays));
    }
}
