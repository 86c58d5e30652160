/*
 * Checks Utils::XmlParser and Utils::EscapeXml. The parser flattens a document into a list of
 * nodes named by their dotted path from the root; indexing the parser by such a path gives a node,
 * and indexing the node by a name gives an attribute, both with the same conversions. The shared
 * case table covers the listing and the errors, and further tests cover lookup, conversion,
 * copying and the limits on depth and path length. Escaping is checked alone and then by parsing
 * the escaped text again.
 */
#include "Utils/Formats/XmlParser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/HeapInUse.h"
#include "Utils/Formats/XmlCases.h"
#include "Utils/Text/LexicalCastV2.h"

namespace
{
    using Utils::XmlParser;

    // Returns a marker instead of failing when the text is accepted, so the comparison in the
    // caller shows both strings. Messages are narrowed to UTF-8 to print readably; exceptions of
    // other types pass through and fail the test.
    std::string ThrownXmlMessage(const std::wstring& text)
    {
        try
        {
            XmlParser parser(text);
        }
        catch (const XmlParser::XmlParserException& e)
        {
            return Utils::WstringToUtf8(e.Message());
        }
        return "(no exception)";
    }

    TEST(XmlParserTest, ParsesTheCaseTable)
    {
        for (const XmlTest::XmlCase& c : XmlTest::XmlCases())
        {
            // Adds the name of the row to each failure reported inside this pass of the loop.
            SCOPED_TRACE(c.name);
            if (c.wellFormed)
                EXPECT_EQ(Utils::WstringToUtf8(XmlParser(c.text).ToString()), Utils::WstringToUtf8(c.result));
            else
                EXPECT_EQ(ThrownXmlMessage(c.text), Utils::WstringToUtf8(c.result));
        }
    }

    TEST(XmlParserTest, NodesAreDottedPathsInDocumentOrder)
    {
        const XmlParser xml(L"<config><server><port>5060</port></server><name>pbx</name><name>b</name></config>");
        // Parents come before their children, and a repeated element is listed once per
        // occurrence, hence "config.name" twice.
        EXPECT_EQ(xml.ListNodes(), (std::vector<std::wstring>{L"config", L"config.server", L"config.server.port",
                                                              L"config.name", L"config.name"}));
        EXPECT_TRUE(xml.NodeExists(L"config.server.port"));
        // Lookup needs the full path from the root, and the next line shows that case matters.
        EXPECT_FALSE(xml.NodeExists(L"port"));
        EXPECT_FALSE(xml.NodeExists(L"Config"));
        // Two nodes share this path; the lookup returns the first, "pbx", and not "b".
        EXPECT_EQ(xml[L"config.name"].AsString(), L"pbx");
        EXPECT_EQ(xml[L"config.server.port"].AsInt(), 5060);
        // An element holding nothing but child elements has an empty text; the text of its
        // children is not gathered.
        EXPECT_EQ(xml[L"config.server"].AsString(), L"");
        EXPECT_EQ(xml[L"config.server"].ToString(), L"<config.server/>");
    }

    TEST(XmlParserTest, ValuesConvertOrThrowBadLexicalCast)
    {
        // The values of u and w are the largest for 64 and 32 unsigned bits, 2^64-1 and 2^32-1, so
        // a narrower conversion could not return them.
        const XmlParser xml(L"<a i='-7' u='18446744073709551615' w='4294967295' d='2.5' b='true' bad='x'>"
                            L"<n>1</n><m>one</m><f>0.25</f><t>False</t><big>-1</big></a>");
        const XmlParser::Node& a = xml[L"a"];
        EXPECT_EQ(a[L"i"].AsInt(), -7);
        EXPECT_EQ(a[L"u"].AsUInt(), 18446744073709551615ull);
        EXPECT_EQ(a[L"w"].AsUnsigned(), 4294967295u);
        EXPECT_EQ(a[L"d"].AsDouble(), 2.5);
        EXPECT_TRUE(a[L"b"].AsBool());
        EXPECT_THROW(a[L"bad"].AsInt(), BadLexicalCast);
        EXPECT_THROW(a[L"bad"].AsUnsigned(), BadLexicalCast);
        EXPECT_THROW(a[L"bad"].AsBool(), BadLexicalCast);
        EXPECT_EQ(xml[L"a.n"].AsInt(), 1);
        EXPECT_EQ(xml[L"a.n"].AsUInt(), 1u);
        EXPECT_THROW(xml[L"a.m"].AsInt(), BadLexicalCast);
        EXPECT_THROW(xml[L"a.m"].AsDouble(), BadLexicalCast);
        EXPECT_EQ(xml[L"a.f"].AsDouble(), 0.25);
        // "False" with a capital is accepted as a bool.
        EXPECT_FALSE(xml[L"a.t"].AsBool());
        // A minus sign is accepted by the unsigned conversion and wraps: -1 becomes 2^64-1.
        EXPECT_EQ(xml[L"a.big"].AsUInt(), 18446744073709551615ull);
    }

    TEST(XmlParserTest, AttributesInOrderFirstMatchWins)
    {
        // The names are in reverse alphabetical order, so sorting them would show up in the list
        // below.
        const XmlParser xml(L"<a z='1' y='' x='3'/>");
        const XmlParser::Node& a = xml[L"a"];
        EXPECT_EQ(a.ListAttributes(), (std::vector<std::wstring>{L"z", L"y", L"x"}));
        EXPECT_TRUE(a.AttrExists(L"y"));
        EXPECT_FALSE(a.AttrExists(L"Y"));
        // An empty attribute exists and reads as an empty string; asking for an absent one throws.
        EXPECT_EQ(a[L"y"].AsString(), L"");
        EXPECT_EQ(a[L"x"].ToString(), L"x=\"3\"");
    }

    TEST(XmlParserTest, MissingNamesThrowWithTheNameNarrowed)
    {
        const XmlParser xml(L"<a k='v'/>");
        try
        {
            xml[L"a.b\u0441"];
            // Reached when nothing was thrown; without it a successful lookup would pass the test
            // silently.
            FAIL() << "found";
        }
        catch (const XmlParser::XmlParserException& e)
        {
            // U+0441 keeps its low byte 0x41.
            EXPECT_EQ(e.Message(), L"Node a.bA does not exist.");
        }
        try
        {
            // The node is found and the attribute lookup throws, which the different message
            // confirms.
            xml[L"a"][L"q"];
            FAIL() << "found";
        }
        catch (const XmlParser::XmlParserException& e)
        {
            EXPECT_EQ(e.Message(), L"Attribute q does not exist.");
        }
    }

    TEST(XmlParserTest, ValueClassesAreIndependentCopies)
    {
        // Outlives the parser in the inner scope, so the copied node, its text and its attributes
        // must not depend on the parser still being there.
        std::vector<XmlParser::Node> kept;
        {
            const XmlParser xml(L"<a k='v'>t</a>");
            kept.push_back(xml[L"a"]);
        }
        EXPECT_EQ(kept[0].AsString(), L"t");
        EXPECT_EQ(kept[0][L"k"].AsString(), L"v");
    }

    TEST(XmlParserTest, DeepNestingIsRefusedNotOverflowed)
    {
        // Builds a chain of the given depth, each level adding one opening tag, one closing tag
        // and therefore one node.
        auto nested = [](int depth)
        {
            std::wstring text;
            for (int i = 0; i < depth; ++i)
                text += L"<e>";
            for (int i = 0; i < depth; ++i)
                text += L"</e>";
            return text;
        };
        // 256 levels are the most that is accepted, and 257 the first to be refused. The far
        // deeper text must end in the same exception instead of using up the stack.
        EXPECT_EQ(XmlParser(nested(256)).ListNodes().size(), 256u);
        EXPECT_EQ(ThrownXmlMessage(nested(257)), "XML is nested deeper than 256 elements");
        EXPECT_EQ(ThrownXmlMessage(nested(100000)), "XML is nested deeper than 256 elements");
    }

    // A root with a long name and many empty children: each child's path
    // repeats the root's name.
    std::wstring LongRootWithChildren(std::size_t nameLength, std::size_t children)
    {
        // With a name of n characters each child path takes n + 2, for the ".c", while the child
        // adds four characters to the text. Path length can thus grow far faster than the input.
        const std::wstring name(nameLength, L'r');
        std::wstring text = L"<" + name + L">";
        for (std::size_t i = 0; i < children; ++i)
            text += L"<c/>";
        return text + L"</" + name + L">";
    }

    TEST(XmlParserTest, MemoryFollowsTheTextNotTheLengthOfItsPaths)
    {
        // 41 K characters whose paths add up to 10 M characters.
        const std::wstring text = LongRootWithChildren(1000, 10000);
        // The limit is 8 MiB. Storing the 10,021,000 path characters in full would exceed it even
        // at one byte each.
        EXPECT_LT(HeapKeptBy([&text] { return XmlParser(text); }), std::size_t(8) << 20);

        const XmlParser xml(text);
        const std::wstring child = std::wstring(1000, L'r') + L".c";
        EXPECT_EQ(xml.ListNodes().size(), 10001u);
        // Name() still gives the full path, however it is kept inside.
        EXPECT_EQ(xml[child].Name(), child);
        // Differs from the real path in the last character of the root name alone and has the same
        // length, so a lookup comparing just lengths or the last part would wrongly find it.
        EXPECT_FALSE(xml.NodeExists(std::wstring(999, L'r') + L"x.c"));
    }

    TEST(XmlParserTest, PathsLongerThanTheLimitInAllAreRefused)
    {
        // 2002 characters a child: 8379 children stay within 2^24 in all, 8380 do not.
        EXPECT_NO_THROW(XmlParser(LongRootWithChildren(2000, 8379)));
        // The path of the root counts as well: 2000 + 8379 * 2002 = 16,776,758 fits in 16,777,216,
        // while 2000 + 8380 * 2002 = 16,778,760 does not. The 8380 children alone would still fit.
        EXPECT_EQ(ThrownXmlMessage(LongRootWithChildren(2000, 8380)),
                  "XML node paths are longer than 16777216 characters in all");
    }

    TEST(EscapeXmlTest, ReplacesReferencesAndDropsControlsOnRequest)
    {
        // Dropping removes characters below the space except CR and LF, so a tab goes too; without
        // it they pass unchanged. Texts with a null character are built with an explicit length,
        // as the string would otherwise end at the null.
        const struct
        {
            std::wstring text;
            bool dropControls;
            std::wstring escaped;
        } cases[] = {
            {L"a<b", false, L"a&lt;b"},
            {L"a<b", true, L"a&lt;b"},
            {L"\"&'<>", false, L"&quot;&amp;&apos;&lt;&gt;"},
            {L"\"&'<>", true, L"&quot;&amp;&apos;&lt;&gt;"},
            {L"1\t2", false, L"1\t2"},
            {L"1\t2", true, L"12"},
            {std::wstring(L"\x01\x1f\r\n ", 5), true, L"\r\n "},
            {std::wstring(L"\0x", 2), true, L"x"},
            {std::wstring(L"\0x", 2), false, std::wstring(L"\0x", 2)},
            {L"\u044f&", true, L"\u044f&amp;"},
            {L"", true, L""},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Utils::EscapeXml(c.text, c.dropControls), c.escaped) << Utils::WstringToUtf8(c.text);
    }

    TEST(EscapeXmlTest, EscapedTextReadsBackAsTheValue)
    {
        const std::wstring text = L"if a<b && c>'d' then \"e\"\t\u00e9";
        // The attribute is escaped with controls dropped and the element text with controls kept,
        // so the tab survives only in the text. Left in the attribute, it would come back from the
        // parser as a space.
        const XmlParser xml(L"<v a=\"" + Utils::EscapeXml(text, true) + L"\">" + Utils::EscapeXml(text, false) +
                            L"</v>");
        EXPECT_EQ(xml[L"v"].AsString(), text);
        EXPECT_EQ(xml[L"v"][L"a"].AsString(), L"if a<b && c>'d' then \"e\"\u00e9");
    }
} // namespace
