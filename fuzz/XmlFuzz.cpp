// Fuzz target: the XML reader over arbitrary bytes, read as UTF-8 text and
// as raw 32-bit wide characters (any value, also beyond Unicode).
//
// Findings: any fatal assertion, overrun or stack exhaustion; an exception
// other than XmlParserException from parsing or BadLexicalCast from a
// conversion; a parse error whose message is not "XML is not well-formed:
// <reason> at offset <n>" with n within the text, the nesting refusal or the
// refusal of paths too long in all; a
// listed node or attribute that its own lookup does not find; a node name
// that is empty; a value that does not come back through EscapeXml as the
// character data of an element.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FatalAsFinding.h"
#include "Utils/Formats/XmlParser.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using Utils::XmlParser;

    void Check(bool cond)
    {
        if (!cond)
            std::abort();
    }

    template <class F> void Convert(F f)
    {
        try
        {
            f();
        }
        catch (const BadLexicalCast&)
        {
        }
    }

    bool IsParseError(const std::wstring& message, std::size_t textSize)
    {
        if (message == L"XML is nested deeper than 256 elements" ||
            message == L"XML node paths are longer than 16777216 characters in all")
            return true;
        const std::wstring head = L"XML is not well-formed: ";
        const std::wstring at = L" at offset ";
        const std::size_t pos = message.rfind(at);
        if (message.compare(0, head.size(), head) != 0 || pos == std::wstring::npos || pos <= head.size())
            return false;
        const std::wstring number = message.substr(pos + at.size());
        if (number.empty() || number.find_first_not_of(L"0123456789") != std::wstring::npos || number.size() > 9)
            return false;
        return std::stoul(number) <= textSize;
    }

    // Text that pugixml keeps as it is inside an element: Unicode scalar
    // values from the space up, not only blanks.
    bool PlainText(const std::wstring& text)
    {
        bool onlyBlanks = true;
        for (wchar_t c : text)
        {
            if (c < 0x20 || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff || c == 0xfffe || c == 0xffff)
                return false;
            if (c != L' ')
                onlyBlanks = false;
        }
        return !onlyBlanks;
    }

    void Walk(const XmlParser& xml)
    {
        for (const std::wstring& name : xml.ListNodes())
        {
            Check(!name.empty());
            Check(xml.NodeExists(name));
            const XmlParser::Node& node = xml[name];
            Check(node.Name() == name);
            node.ToString();
            Convert([&node] { node.AsInt(); });
            Convert([&node] { node.AsUInt(); });
            Convert([&node] { node.AsDouble(); });
            Convert([&node] { node.AsBool(); });
            for (const std::wstring& attrName : node.ListAttributes())
            {
                Check(node.AttrExists(attrName));
                const XmlParser::Node::Attribute& attr = node[attrName];
                Check(attr.Name() == attrName);
                Convert([&attr] { attr.AsUnsigned(); });
                Convert([&attr] { attr.AsInt(); });
            }
        }
        xml.ToString();
    }

    void Run(const std::wstring& text)
    {
        try
        {
            const XmlParser xml(text);
            Walk(xml);
        }
        catch (const XmlParser::XmlParserException& e)
        {
            Check(IsParseError(e.Message(), text.size()));
        }
        catch (...)
        {
            std::abort();
        }
    }

    void CheckEscaping(const std::wstring& text)
    {
        if (!PlainText(text))
            return;
        try
        {
            const XmlParser wrapped(L"<r>" + Utils::EscapeXml(text, true) + L"</r>");
            Check(wrapped.ListNodes().size() == 1 && wrapped[L"r"].AsString() == text);
        }
        catch (...)
        {
            std::abort();
        }
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MakeFatalAFinding();

    // Walk looks every node up by its path, one linear scan each: keep
    // inputs small enough that documents of many nodes stay cheap.
    if (size > static_cast<std::size_t>(1) << 16)
        return 0;
    const std::wstring text = Utils::Utf8ToWstring(std::string(reinterpret_cast<const char*>(data), size));
    Run(text);
    CheckEscaping(text);

    // The same bytes as raw wide characters: any value, also beyond Unicode.
    std::wstring units(size / sizeof(wchar_t), L'\0');
    if (!units.empty())
        std::memcpy(&units[0], data, units.size() * sizeof(wchar_t));
    Run(units);
    return 0;
}
