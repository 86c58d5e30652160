/*
 * Holds a table that pairs raw input lines and option flags with one expected outcome. The table
 * is built once, on the first call of its accessor, and is then shared by reference. Its users
 * turn the flag bits into a reader configuration and the bytes into whatever line type the reader
 * takes. A row expects either sections or an error text, and an empty error text is what marks a
 * row that must load.
 */
#pragma once

// INI inputs and what the reader makes of them: the sections and items, or
// the exact IniFileParseError message. The tests check every row; the fuzz
// seed writer turns every row's lines into a seed.

#include <string>
#include <vector>

namespace IniFileTest
{
    // Name and value are the bytes left after comments, outer blanks and one pair of outer quotes
    // are gone.
    struct ExpectedItem
    {
        std::string name;
        std::string value;
        // Zero-based index over all input lines, so blank lines, comments and headers count: "b=2"
        // as the sixth line has index 5.
        int line;
    };

    // Sections are listed in input order. Items before the first header belong to a section named
    // "default", and the header "[]" gives an empty name.
    struct ExpectedSection
    {
        std::string name;
        std::vector<ExpectedItem> items;
    };

    // Each flag is a bit of its own, so flags combine with |: Sections | DupSections is 3. With no
    // bit set, headers and duplicate items are errors.
    enum Settings : unsigned
    {
        Defaults = 0,
        Sections = 1,
        DupSections = 2,
        DupItems = 4,
    };

    struct LoadCase
    {
        // Also serves as the googletest parameter name, so it must be unique and made of letters
        // and digits.
        const char* name;
        std::vector<std::string> lines; // raw narrow lines, Windows-1251
        // Combining two enumerators with | gives an integer that does not convert back to Settings
        // by itself, hence the plain unsigned.
        unsigned settings;              // Settings flags
        // Left empty in rows that expect an error; the load test does not compare contents there.
        std::vector<ExpectedSection> sections;
        // Syntax and comment errors carry the line index and the raw line, as in "at 1; data:
        // [abc". Errors about bad names and duplicates end with the name alone.
        std::string error; // the parse error's message; empty when the input loads
    };

    // The function-local static is built on first use, so the table is ready even when a caller
    // runs during the set-up of globals in another source file.
    inline const std::vector<LoadCase>& LoadCases()
    {
        const unsigned S = Sections;
        static const std::vector<LoadCase> c_cases = {
            // Empty and comment-only inputs still give one section.
            {"Empty", {}, Defaults, {{"default", {}}}, ""},
            {"CommentsOnly", {"", "  \t", "// note", "/* block", "still */", "\r"}, Defaults, {{"default", {}}}, ""},
            {"CommentsOnlyWithSections", {"", "// [s]"}, S, {{"default", {}}}, ""},

            // Items, line indices counting every line read.
            {"ItemLinesCountSkippedLines",
             {"", "// c", "a=1", "  key  =  value  ", "\t", "b=2\r"},
             Defaults,
             {{"default", {{"a", "1", 2}, {"key", "value", 3}, {"b", "2", 5}}}},
             ""},
            {"NoSeparatorIsANameAlone", {"justname", "two words"}, Defaults,
             {{"default", {{"justname", "", 0}, {"two words", "", 1}}}}, ""},
            {"LeadingSeparatorIsAnEmptyName", {"=value", "x = "}, Defaults,
             {{"default", {{"", "value", 0}, {"x", "", 1}}}}, ""},
            {"FirstSeparatorSplitsEvenInQuotes", {"\"a=b\"=c", "k=v=w"}, Defaults,
             {{"default", {{"\"a", "b\"=c", 0}, {"k", "v=w", 1}}}}, ""},
            {"NamesAreCaseSensitive", {"a=1", "A=2"}, Defaults, {{"default", {{"a", "1", 0}, {"A", "2", 1}}}}, ""},
            {"Cp1251BytesPassThrough", {"\xcf\xf0\xe8=\xe2\xe5\xf2 \xa0\x98\xff"}, Defaults,
             {{"default", {{"\xcf\xf0\xe8", "\xe2\xe5\xf2 \xa0\x98\xff", 0}}}}, ""},

            // Quotes.
            {"OuterQuotesGo", {"a=\" 1 \"", "b=\"x\"y\"", "c=\"\""}, Defaults,
             {{"default", {{"a", " 1 ", 0}, {"b", "x\"y", 1}, {"c", "", 2}}}}, ""},
            {"LoneOrOneSidedQuotesStay", {"a=\"", "b=\"x", "c=x\""}, Defaults,
             {{"default", {{"a", "\"", 0}, {"b", "\"x", 1}, {"c", "x\"", 2}}}}, ""},
            {"MarkersInQuotesAreText", {"a=\"x // y\"", "b=\"/* no */ \" // gone", "c=\"*/ \""}, Defaults,
             {{"default", {{"a", "x // y", 0}, {"b", "/* no */ ", 1}, {"c", "*/ ", 2}}}}, ""},
            {"OddQuoteMakesTheRestText", {"a=\"x // y", "b=2 // the counter starts afresh"}, Defaults,
             {{"default", {{"a", "\"x // y", 0}, {"b", "2", 1}}}}, ""},

            // Comments.
            {"LineCommentCutsTheItem", {"a=1 // comment", "b = 2// x"}, Defaults,
             {{"default", {{"a", "1", 0}, {"b", "2", 1}}}}, ""},
            {"BlockCommentBeforeAnItem", {"/* c */ a=1", "b=/**/2"}, Defaults,
             {{"default", {{"a", "1", 0}, {"b", "2", 1}}}}, ""},
            {"BlockCommentAcrossLines", {"x=0", "/* open", "a=1", "done */ b=2"}, Defaults,
             {{"default", {{"x", "0", 0}, {"b", "2", 3}}}}, ""},
            {"BlockCommentsNest", {"/* /* */ a=1 */ b=2"}, Defaults, {{"default", {{"b", "2", 0}}}}, ""},
            {"SlashStarSlashOpensAndCloses", {"/*/ a=1"}, Defaults, {{"default", {{"a", "1", 0}}}}, ""},
            {"LineCommentInsideBlockDropsTheEndMarker", {"/* x // */", "a=1", "*/ b=2"}, Defaults,
             {{"default", {{"b", "2", 2}}}}, ""},
            {"EndMarkerBeforeAQuoteIsNotSeen", {"/* x */\"", "a=1", "*/ c=3"}, Defaults,
             {{"default", {{"c", "3", 2}}}}, ""},
            {"QuotesCountInsideBlockComments", {"/* \" */ a=1", "*/ b=2"}, Defaults,
             {{"default", {{"b", "2", 1}}}}, ""},
            {"BlockCommentOpenAtTheEnd", {"a=1", "/* never closed"}, Defaults, {{"default", {{"a", "1", 0}}}}, ""},

            // Sections.
            {"ItemsBeforeTheFirstHeaderGoToDefault", {"a=1", "[s]", "b=2", "[t] // c", "b=3"}, S,
             {{"default", {{"a", "1", 0}}}, {"s", {{"b", "2", 2}}}, {"t", {{"b", "3", 4}}}}, ""},
            {"EmptyBracketsNameASection", {"[]", "a=1"}, S, {{"", {{"a", "1", 1}}}}, ""},
            {"BlankBeforeTheClosingBracketStays", {"[name ]"}, S, {{"name ", {}}}, ""},
            {"NameOfLettersDigitsBlanksAndSpecials", {"[Ab1 _-x]", "[z]"}, S, {{"Ab1 _-x", {}}, {"z", {}}}, ""},
            {"SectionNamesAreCaseSensitive", {"[s]", "[S]"}, S, {{"s", {}}, {"S", {}}}, ""},
            {"SameItemNameInTwoSections", {"[a]", "x=1", "[b]", "x=2"}, S,
             {{"a", {{"x", "1", 1}}}, {"b", {{"x", "2", 3}}}}, ""},
            {"DuplicateSectionsAllowed", {"a=1", "[default]", "b=2", "[default]"}, S | DupSections,
             {{"default", {{"a", "1", 0}}}, {"default", {{"b", "2", 2}}}, {"default", {}}}, ""},
            {"DuplicateItemsAllowed", {"a=1", "a=2"}, DupItems, {{"default", {{"a", "1", 0}, {"a", "2", 1}}}}, ""},

            // Failures.
            {"SectionsNotAllowed", {"  [main] // c", "a=1"}, Defaults, {},
             "Sections not allowed at 0; data:   [main] // c"},
            {"SectionsNotAllowedLater", {"a=1", "", "[main]"}, Defaults, {}, "Sections not allowed at 2; data: [main]"},
            {"UnclosedBracket", {"a=1", "[abc"}, S, {}, "Bad section syntax at 1; data: [abc"},
            {"TextAfterTheBracket", {"[abc] x"}, S, {}, "Bad section syntax at 0; data: [abc] x"},
            {"LoneBracket", {"["}, S, {}, "Bad section syntax at 0; data: ["},
            {"BlankAfterTheOpeningBracket", {"[ name]"}, S, {}, "Bad identificator  name"},
            {"NameStartsWithADigit", {"[1abc]"}, S, {}, "Bad identificator 1abc"},
            {"NameStartsWithAnUnderscore", {"[_abc]"}, S, {}, "Bad identificator _abc"},
            {"NameWithAByteAbove127", {"[\xc0\xc1]"}, S, {}, "Bad identificator \xc0\xc1"},
            {"NameWithADot", {"[a.b]"}, S, {}, "Bad identificator a.b"},
            {"HeaderAfterItemsNamedDefault", {"a=1", "[default]"}, S, {}, "Duplicate section, name default"},
            {"DuplicateSection", {"[s]", "a=1", "[s]"}, S, {}, "Duplicate section, name s"},
            {"DuplicateItem", {"a=1", "b=2", " a = 3"}, Defaults, {}, "Duplicate item a"},
            {"DuplicateEmptyName", {"=1", "=2"}, Defaults, {}, "Duplicate item "},
            {"LoneEndMarker", {"a=1", " */ "}, Defaults, {}, "Can't close global comment at 1; data:  */ "},
            // The closing quote evens the counter where the end marker is recognised.
            {"EndMarkerRightBeforeTheClosingQuote", {"c=\"*/\""}, Defaults, {},
             "Can't close global comment at 0; data: c=\"*/\""},
            {"EndMarkerAfterAClosedComment", {"/* a */ b=1 */"}, Defaults, {},
             "Can't close global comment at 0; data: /* a */ b=1 */"},
        };
        // The table lives until the program ends, so callers may keep the reference.
        return c_cases;
    }
}
