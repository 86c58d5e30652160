// Writes the seed corpus of IniFileParserFuzz: the line sets of the token
// parser's tests, joined by line feeds as UTF-8 behind the settings byte of
// their case, and a few also as raw wide characters.

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "SeedFile.h"

namespace
{
    // The target's settings byte: bits 0-1 pick its settings, bit 2 raw wide text.
    const std::uint8_t c_unquote = 0;
    const std::uint8_t c_keepQuotes = 1;
    const std::uint8_t c_otherMarkers = 2;
    const std::uint8_t c_singleQuoteKept = 3;
    // Or-ed onto one of the values above, since the target picks its settings from byte & 3 and
    // the reading from byte & 4: 2 | 4 = 6 gives settings 2 with wide text.
    const std::uint8_t c_wide = 4;

    struct LinesSeed
    {
        const char* name;
        std::uint8_t settings;
        std::vector<const char*> lines;
    };

    // main picks rows 2, 7 and 9 by index for the wide copies, so a row added before them, or a
    // change of order, changes which texts get one.
    const LinesSeed c_seeds[] = {
        {"blank-and-comment-lines", c_unquote, {"", "  \t", "// c", "/* x */", "\r"}},
        {"spaces-separate", c_unquote, {"  a  b   c  ", "t\tu v"}},
        {"quoted-token", c_unquote, {"x \"a  // b\" // c", "a \" b\"  c"}},
        {"quotes-kept", c_keepQuotes, {"\"a // b\"", "ab\"c d\"", "\""}},
        {"empty-quoted-token", c_unquote, {"a \"\" b"}},
        {"block-comment-spans-lines", c_unquote, {"a /* start", "hidden", "end */ b"}},
        {"quote-inside-block-comment", c_unquote, {"/* \" */ x", "y */ z"}},
        {"line-comment-inside-block-comment", c_unquote, {"/* a // */", "b", "*/ c"}},
        {"index-counts-every-line", c_unquote, {"", "//", "", "", "", "", "", "tok"}},
        {"other-markers", c_otherMarkers, {"a # b", "(* x", "*) 'c#d' e"}},
        {"split-at-double-quotes-only", c_singleQuoteKept, {"'a b' \"c d\""}},
        {"wide-text", c_unquote, {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \"\xd0\xb7\xd0\xbd\xd0\xb0 \xd1\x87\""}},
        {"end-marker-alone", c_unquote, {"*/"}},
        {"end-marker-after-good-lines", c_keepQuotes, {"a", "b", "  x */  "}},
        {"lone-quote", c_unquote, {"x", "a \" b"}},
        {"unclosed-quote", c_unquote, {"\"abc"}},
        {"quote-inside-token", c_unquote, {"ab\"c d\""}},
        {"nested-block-comments", c_unquote, {"/* /* a */", "b */ c */"}},
        {"block-open-at-end", c_unquote, {"a /*", "b"}},
    };

    // A line feed goes between lines and not after the last, so the target's split gives back the
    // same lines: "" and "//" become a line feed and "//", which split into two lines again, while
    // a closing line feed would add an empty third.
    std::string Joined(const std::vector<const char*>& lines)
    {
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i)
            text += (i == 0 ? "" : "\n") + std::string(lines[i]);
        return text;
    }
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: IniFileParserSeedWriter <directory>" << std::endl;
        return 2;
    }
    const std::string dir = argv[1];
    for (const LinesSeed& s : c_seeds)
    {
        const std::string text = Joined(s.lines);
        // The cast makes this a char + string, which puts exactly one byte in front of the text.
        // Settings 0 become a leading NUL, which std::string keeps because it stores its length.
        if (!WriteSeed(dir, s.name, static_cast<char>(s.settings) + text))
            return 1;
    }
    for (const LinesSeed& s : {c_seeds[2], c_seeds[7], c_seeds[9]})
    {
        const std::string text = Joined(s.lines);
        // The suffix keeps this seed's name apart from that of the UTF-8 seed written from the
        // same row.
        if (!WriteSeed(dir, std::string(s.name) + ".wide",
                       static_cast<char>(s.settings | c_wide) + WideSeedBytes(text)))
            return 1;
    }
    return 0;
}
