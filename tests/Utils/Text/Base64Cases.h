#pragma once

// Base64 texts with the bytes Utils::Base64::Decode makes of them, or a
// foreign character that it rejects. The tests check every row; the fuzz seed
// writer turns every text into a seed.

#include <cstddef>
#include <string>
#include <vector>

namespace Base64Test
{
    struct DecodeCase
    {
        const char* name;
        std::string text;
        std::string bytes;     // when the text decodes
        std::size_t badOffset; // c_decodes, or the offset of the rejected character
    };

    const std::size_t c_decodes = static_cast<std::size_t>(-1);

    inline const std::vector<DecodeCase>& DecodeCases()
    {
        using namespace std::string_literals;
        static const std::vector<DecodeCase> c_cases = {
            {"Empty", "", "", c_decodes},
            {"OneByte", "QQ==", "A", c_decodes},
            {"OneByteUnpadded", "QQ", "A", c_decodes},
            {"TwoBytes", "QUI=", "AB", c_decodes},
            {"TwoBytesUnpadded", "QUI", "AB", c_decodes},
            {"ThreeBytes", "QUJD", "ABC", c_decodes},
            {"SingleCharacterGivesNothing", "Q", "", c_decodes},
            {"FiveCharactersDropTheLast", "QUJDR", "ABC", c_decodes},
            {"AllBitValues", "AP8Afw==", "\x00\xff\x00\x7f"s, c_decodes},
            {"PlusAndSlash", "+/+/", "\xfb\xff\xbf", c_decodes},
            {"FirstEqualsEndsTheData", "QQ==QUJD", "A", c_decodes},
            {"EqualsEndsBeforeForeign", "QUJD=*!", "ABC", c_decodes},
            {"LineBreaksSkipped", "QUJD\r\nREVG\nR0g=", "ABCDEFGH", c_decodes},
            {"BlanksAnywhere", " Q U\tJ D ", "ABC", c_decodes},
            {"OnlyBlanks", " \t\r\n", "", c_decodes},
            {"ForeignInTheMiddle", "QUJD*REVG", "", 4},
            {"UrlSafeAlphabetRejected", "QUJD-_", "", 4},
            {"NulRejected", "QU\0JD"s, "", 2},
            {"HighByteRejected", "QUJD\xc3\xa9", "", 4},
            {"VerticalTabIsNoBlank", "QUJD\v", "", 4},
            {"ForeignFirst", ".QUJD", "", 0},
        };
        return c_cases;
    }
} // namespace Base64Test
