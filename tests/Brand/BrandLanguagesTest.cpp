/*
 * Checks how Brand::BrandLanguages turns a JSON text into a map from language code to name and
 * layout, plus a default code. The constructor does all the work, so the tests pass it a text and
 * look at m_languages and m_default. Text that is not JSON or lacks a needed field throws
 * Utils::JsonNode::Error, while a readable list that breaks a rule, such as a default that is not
 * listed, stops the process.
 */
#include "Brand/BrandLanguages.h"

#include <string>

#include <gtest/gtest.h>

#include "Brand/BrandTestFiles.h"
#include "Support/FatalText.h"
#include "Utils/Formats/JsonNode.h"

namespace
{
    using Languages = Brand::BrandLanguages;

    TEST(BrandLanguagesTest, ReadsLanguagesByCode)
    {
        // The fields extra and other are unknown to the reader and are passed over.
        const Languages languages(
            R"({"languages":[{"name":"English","code":"en","layout":"us"},)"
            R"({"name":"Deutsch","code":"de","layout":"de","extra":1}],"default":"en","other":[]})");

        EXPECT_EQ(L"en", languages.m_default);
        ASSERT_EQ(2u, languages.m_languages.size());
        EXPECT_EQ(L"English", languages.m_languages.at(L"en").m_languageName);
        EXPECT_EQ(L"us", languages.m_languages.at(L"en").m_layout);
        EXPECT_EQ(L"Deutsch", languages.m_languages.at(L"de").m_languageName);
    }

    TEST(BrandLanguagesTest, FirstElementOfACodeWins)
    {
        const Languages languages(R"({"languages":[{"name":"One","code":"en","layout":"a"},)"
                                  R"({"name":"Two","code":"en","layout":"b"}],"default":"en"})");
        // The second element is dropped as a whole: neither its name nor its layout is merged into
        // the first.
        ASSERT_EQ(1u, languages.m_languages.size());
        EXPECT_EQ(L"One", languages.m_languages.at(L"en").m_languageName);
        EXPECT_EQ(L"a", languages.m_languages.at(L"en").m_layout);
    }

    TEST(BrandLanguagesTest, TextIsWidenedByteByByte)
    {
        // Escapes give any character; a raw byte is taken as its own code.
        const Languages languages("{\"languages\":[{\"name\":\"\\u0420\\u0443\xE9\",\"code\":\"ru\",\"layout\":"
                                  "\"\\ud83d\\ude00\"}],\"default\":\"ru\"}");
        // The byte E9 becomes U+00E9 with no decoding, so raw UTF-8 in the text would come out as
        // one character per byte.
        EXPECT_EQ(std::wstring(L"\u0420\u0443\u00E9"), languages.m_languages.at(L"ru").m_languageName);
        // The two escapes form one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        EXPECT_EQ(std::wstring(L"\U0001F600"), languages.m_languages.at(L"ru").m_layout);
    }

    TEST(BrandLanguagesTest, BadTextThrowsTheTreeError)
    {
        // After the two texts that are not JSON, each case lacks one needed field, except the
        // last: its element is complete, but languages is an object and not an array.
        const char* const cases[] = {
            "",
            "not json",
            R"({"languages":[{"name":"E","code":"en","layout":"us"}]})",
            R"({"default":"en"})",
            R"({"languages":[{"name":"E","layout":"us"}],"default":"en"})",
            R"({"languages":[{"name":"E","code":"en"}],"default":"en"})",
            R"({"languages":[{"code":"en","layout":"us"}],"default":"en"})",
            R"({"languages":{"x":{"name":"E","code":"en","layout":"us"}},"default":"en"})",
        };
        for (const char* text : cases)
            EXPECT_THROW(Languages{text}, Utils::JsonNode::Error) << text;
    }

    TEST(BrandLanguagesTest, DefaultConstructedIsEmpty)
    {
        const Languages languages;
        // Only the default constructor gives an empty object; parsing insists on at least one
        // language.
        EXPECT_TRUE(languages.m_languages.empty());
        EXPECT_TRUE(languages.m_default.empty());
    }

    TEST(BrandLanguagesDeathTest, BrokenListsAreFatal)
    {
        // With no languages the default en is unknown as well, yet the message is about the count,
        // so that check comes first.
        EXPECT_DEATH(Languages(R"({"languages":[],"default":"en"})"),
                     FatalText("lngCount > 0 && \"No language in node `languages`\""));
        EXPECT_DEATH(Languages(R"({"languages":[{"name":"E","code":"en","layout":"us"}],"default":"de"})"),
                     FatalText("defaultOk && \"invalid default data in node `languages`\""));
        EXPECT_DEATH(Languages(R"({"languages":[{"name":"E","code":"","layout":"us"}],"default":""})"),
                     FatalText("!m_default.empty() && \"default code not found in node `languages`\""));
    }
} // namespace
