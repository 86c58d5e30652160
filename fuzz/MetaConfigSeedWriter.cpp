// Writes the seed corpus of MetaConfigFuzz: the line sets of the settings
// loader's tests, and files naming the target's own settings, behind the
// letter-case byte.

#include <iostream>
#include <string>
#include <vector>

#include "SeedFile.h"

namespace
{
    // The target's first byte: names ignore letter case, or not.
    const char c_exactCase = 0;
    // The target looks at bit 0 of this byte alone, so 0 and 1 cover both of its modes.
    const char c_ignoreCase = 1;

    // One seed file: its name, the letter-case byte and the text lines without line ends. The
    // lines are C strings, so a zero byte inside one would cut it short.
    struct LinesSeed
    {
        const char* name;
        char letterCase;
        std::vector<const char*> lines;
    };

    // Names serve as file names and must differ, or a later seed replaces an earlier one. A
    // doubled backslash in a literal is a single one in the file.
    const LinesSeed c_seeds[] = {
        // The loader's tables.
        {"comments-and-blanks", c_exactCase, {"", "  \t", "// note", "  a  =  1  // c", "b=x y"}},
        {"continued-word", c_exactCase, {"flag = t\\", "rue"}},
        {"continued-pieces", c_exactCase, {"a = x \\", "  y \\ ", " z"}},
        {"continuation-over-comments", c_exactCase, {"a = x\\", "\\ // c", "", "// c", "y"}},
        {"continuation-ended-by-setting", c_exactCase, {"a = 1\\", "b = 2", "c = 3"}},
        {"continuation-open-at-end", c_exactCase, {"a = 1\\", "2\\"}},
        {"comment-cuts-url", c_exactCase, {"url = http://host/x"}},
        {"equals-in-value", c_exactCase, {"k = a=b=", "q = \"x // y\""}},
        {"empty-name-and-value", c_exactCase, {"a =", "= v"}},
        {"names-differ-in-case", c_exactCase, {"Name = 1", "NAME = 2"}},
        {"syntax-error", c_exactCase, {"", "a = 1", "   junk  "}},
        {"lone-mark", c_exactCase, {"\\"}},
        {"duplicate-after-continuation", c_exactCase, {"a = 1\\", "a = 2"}},
        {"duplicate-ignoring-case", c_ignoreCase, {"Name = 1", "", "NAME = 2"}},
        {"duplicate-cyrillic", c_ignoreCase, {"\xd0\xaf = 1", "\xd1\x8f = 2"}},
        // The target's settings: Text, Path, Number, Flag.
        {"all-settings", c_exactCase, {"Text =  two  words ", "Path = /tmp/x", "Number = -42", "Flag = f"}},
        {"settings-any-case", c_ignoreCase, {"TEXT = a\\", "b", "number = 2147483647", "flag = TRUE"}},
        {"text-comment-by-continuation", c_exactCase, {"Text = a/\\", "/b"}},
        {"bad-number", c_exactCase, {"Number = 0x10"}},
        {"bad-flag", c_exactCase, {"Flag = yes"}},
        {"unknown-name", c_exactCase, {"text = x"}},
    };
} // namespace

// Exit code 2 means wrong usage, 1 a seed that could not be written, which ends the run at once.
int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: MetaConfigSeedWriter <directory>" << std::endl;
        return 2;
    }
    for (const LinesSeed& s : c_seeds)
    {
        // Built from a count and a character, so that the zero of c_exactCase is kept as a real
        // first byte.
        std::string text(1, s.letterCase);
        // Line ends go between lines and not after the last: "a = 1\" and "2\" become "a = 1\", a
        // line end and "2\", so the file ends in the open continuation mark.
        for (std::size_t i = 0; i < s.lines.size(); ++i)
            text += (i == 0 ? "" : "\n") + std::string(s.lines[i]);
        if (!WriteSeed(argv[1], s.name, text))
            return 1;
    }
    return 0;
}
