/*
 * Checks that a path object rewrites resource and file URLs into a plain form, and that it tells
 * resources from other paths. Each input goes in as a boost path and is read back through GetPath.
 */
#include <string>

#include <gtest/gtest.h>

#include "Utils/Path.h"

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

    // The copy must answer from the rewritten text, with no need for the original URL.
    TEST(PathTest, CopiesCarryTheNormalisedText)
    {
        const Utils::Path original{boost::filesystem::path("qrc:///x")};
        const Utils::Path copy = original;
        EXPECT_TRUE(copy.IsResource());
        EXPECT_EQ(":/x", copy.GetPath().string());
    }
}
