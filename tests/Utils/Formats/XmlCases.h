/*
 * Holds one table of XML inputs and expected outcomes, shared so that its users work on the same
 * texts. The table is built on the first call and handed out by const reference, so its rows stay
 * valid and unchanged until the program ends.
 */
#pragma once

// XML texts with the listing Utils::XmlParser makes of them (its ToString())
// or the message of the XmlParserException they raise. The tests check every
// row; the fuzz seed writer turns every text into a seed (as UTF-8).

#include <string>
#include <vector>

namespace XmlTest
{
    // One row; wellFormed decides how result is to be read.
    struct XmlCase
    {
        // Labels the row in the output of a failing test.
        const char* name;
        std::wstring text;
        // True when the parser accepts the text. That is wider than the XML standard, which allows
        // a single root: the row with two roots is accepted too.
        bool wellFormed;
        std::wstring result; // the listing, or the exception's message
    };

    inline const std::vector<XmlCase>& XmlCases()
    {
        // In a listing each element stands under its full dotted path: "<a.b/>" when it has
        // neither text nor attributes, otherwise with attributes on lines of two tabs and text on
        // lines starting with one. Only the first run of text is kept, so "t<b/>u" gives "t".
        // Offsets in messages start at zero and count characters: the two Cyrillic letters before
        // the stray "<" count once each, giving 6 where UTF-8 bytes would give 8.
        static const std::vector<XmlCase> c_cases = {
            {"Nested", L"<a><b><c>1</c></b></a>", true, L"<a/>\n<a.b/>\n<a.b.c>\n\t1\n</a.b.c>\n"},
            {"Attributes", L"<cfg port=\"5060\" on='true'>x</cfg>", true,
             L"<cfg\n\t\tport=\"5060\"\n\t\ton=\"true\">\n\tx\n</cfg>\n"},
            {"RepeatedSiblings", L"<r><i>1</i><i>2</i></r>", true, L"<r/>\n<r.i>\n\t1\n</r.i>\n<r.i>\n\t2\n</r.i>\n"},
            {"ReferencesDecoded", L"<a q='&quot;&#65;'>&lt;&amp;&gt;&apos;&#x44F;</a>", true,
             L"<a\n\t\tq=\"\"A\">\n\t<&>'\u044f\n</a>\n"},
            {"CdataKept", L"<a><![CDATA[x<y]]></a>", true, L"<a>\n\tx<y\n</a>\n"},
            {"FirstTextOnly", L"<a>t<b/>u</a>", true, L"<a>\n\tt\n</a>\n<a.b/>\n"},
            {"CommentsAndDeclarationDropped", L"<?xml version=\"1.0\"?><!-- c --><a><!-- d --></a>", true, L"<a/>\n"},
            {"WhitespaceOnlyTextDropped", L"<a>\n  <b> </b>\n</a>", true, L"<a/>\n<a.b/>\n"},
            {"LineEndsNormalised", L"<a>1\r\n2\r3</a>", true, L"<a>\n\t1\n2\n3\n</a>\n"},
            {"AttributeWhitespaceToSpaces", L"<a v='1\t2\n3'/>", true, L"<a\n\t\tv=\"1 2 3\"/>\n"},
            {"WideNames", L"<\u043a\u043e\u0440\u0435\u043d\u044c \u0438\u043c\u044f='\u0437'/>", true,
             L"<\u043a\u043e\u0440\u0435\u043d\u044c\n\t\t\u0438\u043c\u044f=\"\u0437\"/>\n"},
            {"SeveralRoots", L"<a/><b/>", true, L"<a/>\n<b/>\n"},
            {"Empty", L"", false, L"XML is not well-formed: No document element found at offset 0"},
            {"NotXml", L"not xml", false, L"XML is not well-formed: No document element found at offset 7"},
            {"Unclosed", L"<a>", false, L"XML is not well-formed: Start-end tags mismatch at offset 2"},
            {"Mismatched", L"<a></b>", false, L"XML is not well-formed: Start-end tags mismatch at offset 5"},
            {"OffsetCountsCharacters", L"<a>\u043f\u043f<</a>", false,
             L"XML is not well-formed: Could not determine tag type at offset 6"},
            {"BadAttribute", L"<a x=1/>", false,
             L"XML is not well-formed: Error parsing element attribute at offset 5"},
        };
        return c_cases;
    }
} // namespace XmlTest
