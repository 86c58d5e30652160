/*
 * Builds texts out of chained parts and checks that comparing, measuring and appending treat them
 * as one string. Each row also lists near misses that differ in one part or in length, so a
 * comparison that skips a part is noticed.
 */
#include "Utils/Text/ChainedText.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{
    using Utils::ChainedText;

    TEST(ChainedTextTest, ComparesAndBuildsTheWholeTextAcrossItsParts)
    {
        const ChainedText config(L"config");
        const ChainedText port(ChainedText(config, L".server"), L".port");
        const ChainedText emptyTail(config, L"");
        const ChainedText emptyHead(ChainedText(), L"x");

        const struct
        {
            // A reference member; the temporary ChainedText() in the first row lives as long as
            // the array, because aggregate initialisation in braces extends its lifetime.
            const ChainedText& text;
            std::wstring whole;
            std::vector<std::wstring> others; // texts that differ in one place or in length
        } cases[] = {
            {ChainedText(), L"", {L"a"}},
            {config, L"config", {L"confix", L"Config", L"confi", L"configs"}},
            {port, L"config.server.port", {L"konfig.server.port", L"config.servex.port", L"config.server.porT",
                                           L"config.serverport"}},
            {emptyTail, L"config", {L"config.", L""}},
            {emptyHead, L"x", {L"", L"y"}},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.whole.begin(), c.whole.end()));
            EXPECT_EQ(c.text.Str(), c.whole);
            EXPECT_EQ(c.text.Size(), c.whole.size());
            EXPECT_TRUE(c.text == c.whole);
            for (const std::wstring& other : c.others)
                EXPECT_TRUE(c.text != other) << std::string(other.begin(), other.end());
            std::wstring out = L"<";
            c.text.AppendTo(out);
            EXPECT_EQ(out, L"<" + c.whole);
        }

        // A part of a longer text.
        const std::wstring path = L"a.config.server.port.b";
        // Offset 2 skips "a.", and 6 + 7 + 5 = 18 characters cover "config", ".server" and
        // ".port". With 17 the final "t" is missing, so the lengths differ.
        EXPECT_TRUE(port.Equals(path.data() + 2, 18));
        EXPECT_FALSE(port.Equals(path.data() + 2, 17));
    }
}
