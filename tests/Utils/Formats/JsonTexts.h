/*
 * Supplies a table of JSON texts, each with the outcome expected of it, and the small builders
 * that make the texts too long to write out. TextCases builds the table on its first call from
 * literals, from NestedArrays, NestedObjects and StringOf, and from messages put together by
 * FormatError. A row keeps the tree's outcome and the validator's apart, because a bare scalar is
 * valid JSON and yet makes no tree.
 */
#pragma once

// JSON texts and what the tree makes of them: a tree, or the exact
// JsonNode::Error message; and whether IsValidJson accepts them. The tests
// check every row; the fuzz seed writer turns every row into seeds.

#include <cstddef>
#include <string>
#include <vector>

namespace JsonTextTest
{
    struct TextCase
    {
        const char* name;
        std::wstring text;
        std::string error; // the constructor's message; empty when a tree is built
        // Not the same as an empty error: the bare scalars at the end of the table are valid and
        // still carry the root error.
        bool valid;        // IsValidJson
    };

    // depth arrays, one inside the other.
    inline std::wstring NestedArrays(std::size_t depth)
    {
        return std::wstring(depth, L'[') + std::wstring(depth, L']');
    }

    // depth objects, each the member "a" of the one outside it.
    inline std::wstring NestedObjects(std::size_t depth)
    {
        std::wstring text;
        // Starts at 1 because the innermost object is the {} added below, so depth 2 gives
        // {"a":{}}.
        for (std::size_t i = 1; i < depth; ++i)
            text += L"{\"a\":";
        // depth must be at least 1: depth - 1 is unsigned and wraps to a huge count at 0.
        return text + L"{}" + std::wstring(depth - 1, L'}');
    }

    // A JSON array holding one string of count copies of piece.
    inline std::wstring StringOf(const std::wstring& piece, std::size_t count, const std::wstring& tail = L"")
    {
        // piece and tail go in as they are, so a backslash sequence in them reaches the parser as
        // an escape. tail lands inside the string, after the last copy.
        std::wstring text = L"[\"";
        for (std::size_t i = 0; i < count; ++i)
            text += piece;
        return text + tail + L"\"]";
    }

    inline std::string FormatError(const std::string& reason, int line, int column)
    {
        return "JSON format is incorrect: " + reason + "; Line = " + std::to_string(line) +
               "; Column = " + std::to_string(column);
    }

    // Carries no line or column, unlike the FormatError messages: the text parses, and only the
    // kind of its root is refused.
    const char* const c_rootError = "JSON data is incorrect: root element is not an object and is not an array.";

    // The rows at the nesting limit go with the rows beyond it, 256 accepted and 257 refused, so a
    // change of the limit must change both, and the columns too.
    inline const std::vector<TextCase>& TextCases()
    {
        static const std::vector<TextCase> c_cases = {
            {"EmptyObject", L"{}", "", true},
            {"EmptyArray", L"[]", "", true},
            {"Members", L"{\"a\": {\"b\": 1}, \"x.y\": 2, \"l\": [3, {\"d\": []}], \"n\": null}", "", true},
            {"Kinds",
             L"{\"o\":{}, \"a\":[], \"s\":\"\", \"b\":false, \"i\":1, \"u\":18446744073709551615, \"r\":1.5, \"n\":null}",
             "", true},
            {"NumberEdges", L"[0, -0, 9223372036854775807, -9223372036854775808, 9223372036854775808, 1e2, 0e38]", "",
             true},
            {"RepeatedMember", L"{\"a\": 1, \"a\": \"two\"}", "", true},
            {"Escapes", L"[\"\\t\\b\\f\\n\\r\\\\\\/\\\"\", \"\\x41\", \"a\\qb\", \"\\uZZ41\\u0042\", \"\\u12\"]", "",
             true},
            {"SurrogatePair", L"[\"\\uD83D\\uDE00\", \"\\uD800\\u0041\", \"\\uD83D\", \"\\u00E9\"]", "", true},
            {"ManyBadEscapes", StringOf(L"\\uZZ41", 2000), "", true},
            {"LongRunBrokenAtItsEnd", StringOf(L"\\uD83D\\uDE00", 1000, L"\\u12"), "", true},
            {"ByteOrderMarks", L"[\"\\uFEFF\\u0041\", \"\\uFFFE\\u0041\"]", "", true},
            {"RawCharacters", L"[\"raw\ttab\nline\x01\", \"\x1F600\"]", "", true},
            {"Comments", L"// lead\n/* block \" */ { \"a\" : /* x */ 1 // end\n } trailing \"junk", "", true},
            {"TextAfterTheValue", L"[1] tail", "", true},
            {"ArraysAtTheLimit", NestedArrays(256), "", true},
            {"ObjectsAtTheLimit", NestedObjects(256), "", true},

            {"Empty", L"", FormatError("not a value", 1, 1), false},
            {"Blanks", L"   ", FormatError("not a value", 1, 4), false},
            {"NoColonOnTheSecondLine", L"{\"a\": 1,\n  \"b\" 2}", FormatError("no colon in pair", 2, 7), false},
            {"TabColumns", L"{\n\t\"a\" 1}", FormatError("no colon in pair", 2, 9), false},
            {"TrailingComma", L"[1,]", FormatError("not a value", 1, 4), false},
            {"Unclosed", L"{", FormatError("not a pair", 1, 2), false},
            {"SingleQuotes", L"{'a':1}", FormatError("not a pair", 1, 2), false},
            {"BadLiteral", L"nul", FormatError("not a value", 1, 4), false},
            {"UnterminatedString", L"[\"abc", FormatError("not a value", 1, 6), false},
            {"ColumnsCountTheOriginalEscapes", L"[\"\\u0041\\u0042\\n\", x]", FormatError("not a value", 1, 20),
             false},
            {"ArraysBeyondTheLimit", NestedArrays(257), FormatError("nesting too deep", 1, 257), false},
            {"ObjectsBeyondTheLimit", NestedObjects(257), FormatError("nesting too deep", 1, 1281), false},
            {"OpenArraysBeyondTheLimit", std::wstring(2000, L'['), FormatError("nesting too deep", 1, 257), false},

            {"BareNumber", L"5", c_rootError, true},
            {"BareString", L"\"text\"", c_rootError, true},
            {"BareNull", L"null", c_rootError, true},
            {"CommentedBool", L"/* c */ true", c_rootError, true},
        };
        return c_cases;
    }
}
