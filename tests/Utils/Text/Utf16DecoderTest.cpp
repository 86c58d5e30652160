/*
 * Feeds UTF-16 units one at a time to Utf16Decoder and checks the wide text it appends. One test
 * runs each input under both treatments of lone surrogates. The other looks at the output between
 * the units, to fix when a character is written.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/Text/Utf16Decoder.h"

namespace
{
    using Utils::Utf16Decoder;

    std::wstring DecodeUnits(const std::u16string& units, Utf16Decoder::LoneSurrogates lone)
    {
        std::wstring out = L">"; // what was there stays
        Utf16Decoder decoder(out, lone);
        for (char16_t unit : units)
            decoder.Add(unit);
        // A high surrogate at the end is still held back at this point; without Finish the input
        // D800 alone would give nothing.
        decoder.Finish();
        return out.substr(1);
    }

    // In D83D D83D DE00 the second unit shows that the first is alone, then joins the third: 10000
    // + (3D << 10) + 200 = 1F600, all in hex.
    TEST(Utf16DecoderTest, PairsJoinAndLoneSurrogatesFollowTheChoice)
    {
        const struct
        {
            std::u16string units;
            // Some literals are written in two pieces, because in "\xDBFFA" the A would be read as
            // one more hex digit.
            std::wstring kept;
            std::wstring replaced;
        } cases[] = {
            {u"", L"", L""},
            {u"A\u00e9\u4e2d", L"A\u00e9\u4e2d", L"A\u00e9\u4e2d"},
            {{0xD83D, 0xDE00}, L"\U0001F600", L"\U0001F600"},
            {{0xD800, 0xDC00}, L"\U00010000", L"\U00010000"},
            {{0xDBFF, 0xDFFF}, L"\U0010FFFF", L"\U0010FFFF"},
            {{0xD800}, L"\xD800", L"\xFFFD"},
            {{0xDBFF, u'A'}, L"\xDBFF" L"A", L"\xFFFD" L"A"},
            {{0xDC00}, L"\xDC00", L"\xFFFD"},
            {{0xDE00, 0xD83D}, L"\xDE00\xD83D", L"\xFFFD\xFFFD"},
            {{0xD83D, 0xD83D, 0xDE00}, L"\xD83D\U0001F600", L"\xFFFD\U0001F600"},
            {{0xD83D, 0xDE00, 0xDE00}, L"\U0001F600\xDE00", L"\U0001F600\xFFFD"},
            // Byte-order marks and the last units are characters like any other.
            {{0xFEFF, u'A'}, L"\xFEFF" L"A", L"\xFEFF" L"A"},
            {{0xFFFE, u'A'}, L"\xFFFE" L"A", L"\xFFFE" L"A"},
            {{0x0000, 0xFFFF}, std::wstring(L"\0\xFFFF", 2), std::wstring(L"\0\xFFFF", 2)},
        };
        for (const auto& c : cases)
        {
            // Prints the units as numbers, since lone surrogates and zeros are not readable as
            // text.
            SCOPED_TRACE(testing::PrintToString(std::vector<int>(c.units.begin(), c.units.end())));
            EXPECT_EQ(c.kept, DecodeUnits(c.units, Utf16Decoder::KeepLoneSurrogates));
            EXPECT_EQ(c.replaced, DecodeUnits(c.units, Utf16Decoder::ReplaceLoneSurrogates));
        }
    }

    TEST(Utf16DecoderTest, AHighSurrogateWaitsForTheNextUnitOrTheEnd)
    {
        std::wstring out;
        Utf16Decoder decoder(out, Utf16Decoder::KeepLoneSurrogates);
        decoder.Add(0xD83D);
        EXPECT_EQ(L"", out);
        decoder.Add(0xDE00);
        EXPECT_EQ(L"\U0001F600", out);
        // A new high surrogate is held back again, so the output stays as it was after the
        // finished pair.
        decoder.Add(0xD800);
        EXPECT_EQ(L"\U0001F600", out);
        decoder.Finish();
        // The second call must add nothing: the held unit is written once and then forgotten.
        decoder.Finish();
        EXPECT_EQ(L"\U0001F600\xD800", out);
    }
}
