/*
 * Checks how Utils::Path rewrites URL forms when it is built, and how the helper functions turn
 * paths into wide text and back. The first tests compare the stored text and the resource flag;
 * the last runs the conversions under a locale whose own conversion throws outside ASCII.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Support/ScopedPathLocale.h"
#include "Utils/Files/Path.h"

namespace
{
    TEST(PathTest, UrlFormsAreNormalisedAndResourcesRecognised)
    {
        struct Case
        {
            const char* input;
            const char* held;
            bool resource;
        };
        const Case cases[] = {
            {"qrc:///icons/a.png", ":/icons/a.png", true},
            {"qrc:///a/qrc:///b", ":/a/:/b", true}, // every occurrence once the text starts with it
            {"a/qrc:///b", "a/qrc:///b", false},    // only a leading one triggers the replacement
            {"QRC:///x", "QRC:///x", false},        // case-sensitive
            {":/brand", ":/brand", true},
            {"file:///tmp/a.txt", "/tmp/a.txt", false},
            {"file:///tmp/a%20b.txt", "/tmp/a b.txt", false},
            {"/usr/share/x", "/usr/share/x", false},
            {"", "", false},
        };
        for (const Case& c : cases)
        {
            const Utils::Path path{boost::filesystem::path(c.input)};
            EXPECT_EQ(c.held, path.GetPath().string()) << c.input;
            EXPECT_EQ(c.resource, path.IsResource()) << c.input;
        }
    }

    TEST(PathTest, CopiesCarryTheNormalisedText)
    {
        const Utils::Path original{boost::filesystem::path("qrc:///x")};
        const Utils::Path copy = original;
        EXPECT_TRUE(copy.IsResource());
        EXPECT_EQ(":/x", copy.GetPath().string());
    }

    // Under the "C" locale the path's own conversion throws for every
    // character outside ASCII; ours is UTF-8 whatever the locale.
    TEST(PathTest, TextOutsideAsciiConvertsAsUtf8UnderTheCLocale)
    {
        const ScopedCPathLocale cLocale;
        // Makes sure that the locale really is in force; otherwise the checks below could pass
        // without proving anything about it.
        ASSERT_THROW(boost::filesystem::path("caf\xc3\xa9").wstring(), std::runtime_error);

        const struct
        {
            const char* input;
            const char* held;
            std::wstring wide;
        } cases[] = {
            {"/tmp/caf\xc3\xa9/x", "/tmp/caf\xc3\xa9/x", L"/tmp/caf\u00e9/x"},
            {"/d/\xd0\xb4\xd0\xb0/\xf0\x9f\x98\x80", "/d/\xd0\xb4\xd0\xb0/\xf0\x9f\x98\x80",
             L"/d/\u0434\u0430/\U0001F600"},
            {"qrc:///br\xc3\xa4nd", ":/br\xc3\xa4nd", L":/br\u00e4nd"},
            {"file:///tmp/caf%C3%A9", "/tmp/caf\xc3\xa9", L"/tmp/caf\u00e9"},
            // Bytes that are not UTF-8 cannot come back; they convert, not throw.
            {"/tmp/\xff", "/tmp/\xef\xbf\xbd", L"/tmp/\ufffd"},
        };
        for (const auto& c : cases)
        {
            const Utils::Path path{boost::filesystem::path(c.input)};
            EXPECT_EQ(c.held, path.GetPath().string()) << c.input;
            EXPECT_EQ(c.wide, Utils::PathToWstring(path.GetPath())) << c.input;
            // Converting back has to give the held text, not the input: for the case with byte ff
            // that is ef bf bd, the UTF-8 form of U+FFFD.
            EXPECT_EQ(c.held, Utils::WstringToPath(c.wide).string()) << c.input;
            EXPECT_EQ(QString::fromStdWString(c.wide), Utils::PathToQString(path.GetPath())) << c.input;
        }
    }
}
