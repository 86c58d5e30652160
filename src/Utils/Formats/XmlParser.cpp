/*
 * Parses wide text with pugixml and copies its elements into a flat list that no longer needs the
 * pugixml document. The constructor converts the text to UTF-8 and parses it, then FillNodes walks
 * the tree, extends the parent's path for each element and checks the limits before a node is
 * stored. Lookups scan that list from the front, and numbers are converted from the stored text at
 * each call. EscapeXml stands apart and shares no state with the parser.
 */
#include "Utils/Formats/XmlParser.h"

#include <utility>

#include <boost/any.hpp>
#include <pugixml.hpp>

#include "ESS/Raise.h"
#include "Utils/Text/LexicalCastV2.h"

namespace Utils
{
    namespace
    {
        // A node's path is made by walking its chain, one part per level.
        const std::size_t c_maxDepth = 256;
        // The paths of all nodes together: what ListNodes and ToString make.
        const std::size_t c_maxPathChars = std::size_t(1) << 24;

        [[noreturn]] void Throw(const std::string& message)
        {
            ESS::DoExceptionPayload<XmlParser::XmlParserException>(ESS_LOCATION, ESS::ToWide(message), boost::any());
        }

        // One byte per character, as the lookup messages show names.
        std::string LowBytes(const std::wstring& text)
        {
            std::string bytes;
            bytes.reserve(text.size());
            // Only the low 8 bits survive, so U+0416 is shown as byte 0x16.
            for (wchar_t c : text)
                bytes += static_cast<char>(c & 0xff);
            return bytes;
        }

        // Characters of the wide text before a byte offset of its UTF-8 form:
        // every character starts with exactly one byte that is no continuation.
        std::size_t CharOffset(const std::string& utf8, std::ptrdiff_t byteOffset)
        {
            std::size_t count = 0;
            for (std::ptrdiff_t i = 0; i < byteOffset && static_cast<std::size_t>(i) < utf8.size(); ++i)
            {
                // Continuation bytes have the form 10xxxxxx. For the bytes c3 a9 3c and offset 2,
                // c3 counts and a9 does not, so the result is 1.
                if ((static_cast<unsigned char>(utf8[static_cast<std::size_t>(i)]) & 0xc0) != 0x80)
                    ++count;
            }
            return count;
        }
    } // namespace

    XmlParser::Node::Attribute::Attribute(const pugi::xml_attribute& attr)
        : m_name(pugi::as_wide(attr.name())), m_value(pugi::as_wide(attr.as_string("")))
    {
    }

    std::int64_t XmlParser::Node::Attribute::AsInt() const
    {
        return LexicalCast<std::int64_t>(m_value);
    }

    std::uint64_t XmlParser::Node::Attribute::AsUInt() const
    {
        return LexicalCast<std::uint64_t>(m_value);
    }

    std::uint32_t XmlParser::Node::Attribute::AsUnsigned() const
    {
        return LexicalCast<std::uint32_t>(m_value);
    }

    double XmlParser::Node::Attribute::AsDouble() const
    {
        return LexicalCast<double>(m_value);
    }

    bool XmlParser::Node::Attribute::AsBool() const
    {
        return LexicalCast<bool>(m_value);
    }

    std::wstring XmlParser::Node::Attribute::ToString() const
    {
        return m_name + L"=\"" + m_value + L"\"";
    }

    // For "<a>x<b/>y</a>" the value is "x": text after the first text child is not kept. An
    // element without text gets an empty value.
    XmlParser::Node::Node(const pugi::xml_node& node, ChainedText path)
        : m_path(std::move(path)), m_value(pugi::as_wide(node.child_value()))
    {
        FillAttributes(node);
    }

    void XmlParser::Node::FillAttributes(const pugi::xml_node& node)
    {
        for (const pugi::xml_attribute& attr : node.attributes())
            m_attributes.emplace_back(attr);
        m_attributes.shrink_to_fit();
    }

    std::int64_t XmlParser::Node::AsInt() const
    {
        return LexicalCast<std::int64_t>(m_value);
    }

    std::uint64_t XmlParser::Node::AsUInt() const
    {
        return LexicalCast<std::uint64_t>(m_value);
    }

    double XmlParser::Node::AsDouble() const
    {
        return LexicalCast<double>(m_value);
    }

    bool XmlParser::Node::AsBool() const
    {
        return LexicalCast<bool>(m_value);
    }

    std::vector<std::wstring> XmlParser::Node::ListAttributes() const
    {
        std::vector<std::wstring> names;
        names.reserve(m_attributes.size());
        for (const Attribute& attr : m_attributes)
            names.push_back(attr.Name());
        return names;
    }

    bool XmlParser::Node::AttrExists(const std::wstring& name) const
    {
        for (const Attribute& attr : m_attributes)
        {
            if (attr.Name() == name)
                return true;
        }
        return false;
    }

    const XmlParser::Node::Attribute& XmlParser::Node::operator[](const std::wstring& name) const
    {
        for (const Attribute& attr : m_attributes)
        {
            if (attr.Name() == name)
                return attr;
        }
        // Throw does not return, so no return statement is needed after the loop.
        Throw("Attribute " + LowBytes(name) + " does not exist.");
    }

    std::wstring XmlParser::Node::ToString() const
    {
        std::wstring text;
        // The hint is exact without attributes: path "a.b" with value "x" gives 2 * 3 + 1 + 8 = 15
        // characters. Attributes may make the string grow further.
        text.reserve(TextSizeHint());
        AppendTo(text);
        return text;
    }

    // In place: a path may be long, and a document may have thousands of nodes.
    void XmlParser::Node::AppendTo(std::wstring& out) const
    {
        out += L'<';
        m_path.AppendTo(out);
        for (const Attribute& attr : m_attributes)
        {
            out += L"\n\t\t";
            out += attr.ToString();
        }
        if (m_value.empty())
        {
            out += L"/>";
            return;
        }
        out += L">\n\t";
        out += m_value;
        out += L"\n</";
        m_path.AppendTo(out);
        out += L'>';
    }

    XmlParser::XmlParser(const std::wstring& text)
    {
        const std::string utf8 = pugi::as_utf8(text);
        pugi::xml_document doc;
        // The encoding is stated, not detected, because the bytes were made as UTF-8 just above;
        // an encoding named in the XML declaration has no effect.
        const pugi::xml_parse_result result =
            doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
        if (!result)
        {
            // The parser's offset counts bytes of utf8, so it is turned back into characters of
            // the caller's text.
            Throw(std::string("XML is not well-formed: ") + result.description() + " at offset " +
                  std::to_string(CharOffset(utf8, result.offset)));
        }
        m_nodes.reserve(100);
        // A limit exceeded in here throws out of the constructor, so no parser with a partial list
        // can exist.
        FillNodes(doc);
        m_nodes.shrink_to_fit();
    }

    void XmlParser::FillNodes(const pugi::xml_node& parent)
    {
        // Pre-order without recursion: the depth comes from the text. Each
        // open element keeps its node's path for its children to extend.
        std::vector<std::pair<pugi::xml_node, ChainedText>> open;
        std::size_t pathChars = 0;
        pugi::xml_node next = parent.first_child();
        // next is the node to visit and open holds its ancestors. When next is null, the innermost
        // open element is finished and the walk goes on with its sibling; it ends when nothing is
        // open either. "<a><b/><c/></a>" gives a, a.b, a.c.
        while (!open.empty() || next)
        {
            if (next)
            {
                // Text and CDATA nodes have no name and are passed over. Declarations and
                // processing instructions do have names, but parse_default leaves them out of the
                // tree; with flags that keep them, they would be listed here as elements.
                if (*next.name() == 0)
                {
                    next = next.next_sibling();
                    continue;
                }
                // open.size() is the number of ancestors, so level 256 is still accepted and level
                // 257 throws.
                if (open.size() == c_maxDepth)
                    Throw("XML is nested deeper than " + std::to_string(c_maxDepth) + " elements");
                const std::wstring name = pugi::as_wide(next.name());
                ChainedText path = open.empty() ? ChainedText(name) : ChainedText(open.back().second, L"." + name);
                // Counts the full path, not just the part this node adds: "a" and "a.b" come to 1
                // + 3 = 4. Deep nesting can thus reach the limit with a fairly short text.
                pathChars += path.Size();
                if (pathChars > c_maxPathChars)
                    Throw("XML node paths are longer than " + std::to_string(c_maxPathChars) + " characters in all");
                // The node takes a copy first; the move on the next line empties path, so the two
                // must not be swapped.
                m_nodes.emplace_back(next, path);
                open.emplace_back(next, std::move(path));
                next = next.first_child();
            }
            else
            {
                // The sibling is read before pop_back destroys the entry that leads to it.
                next = open.back().first.next_sibling();
                open.pop_back();
            }
        }
    }

    std::vector<std::wstring> XmlParser::ListNodes() const
    {
        std::vector<std::wstring> names;
        names.reserve(m_nodes.size());
        for (const Node& node : m_nodes)
            names.push_back(node.Name());
        return names;
    }

    bool XmlParser::NodeExists(const std::wstring& name) const
    {
        for (const Node& node : m_nodes)
        {
            if (node.Path() == name)
                return true;
        }
        return false;
    }

    const XmlParser::Node& XmlParser::operator[](const std::wstring& name) const
    {
        // When siblings share a name, only the first in document order can be reached by its path.
        for (const Node& node : m_nodes)
        {
            if (node.Path() == name)
                return node;
        }
        Throw("Node " + LowBytes(name) + " does not exist.");
    }

    std::wstring XmlParser::ToString() const
    {
        std::size_t size = 0;
        // One more for the line end. Attributes are not in the hint, so the text may still outgrow
        // this size.
        for (const Node& node : m_nodes)
            size += node.TextSizeHint() + 1;
        std::wstring text;
        text.reserve(size);
        for (const Node& node : m_nodes)
        {
            node.AppendTo(text);
            text += L'\n';
        }
        return text;
    }

    std::wstring EscapeXml(const std::wstring& text, bool dropControls)
    {
        std::wstring out;
        out.reserve(text.size());
        // Each source character is looked at once, so the "&" of an inserted reference is not
        // escaped again: "a<b" gives "a&lt;b". Text that is already escaped is escaped a second
        // time, "&lt;" becoming "&amp;lt;".
        for (wchar_t c : text)
        {
            switch (c)
            {
            case L'"':
                out += L"&quot;";
                break;
            case L'&':
                out += L"&amp;";
                break;
            case L'\'':
                out += L"&apos;";
                break;
            case L'<':
                out += L"&lt;";
                break;
            case L'>':
                out += L"&gt;";
                break;
            default:
                // wchar_t is signed on some platforms; without c >= 0 a negative value would count
                // as a control and be dropped. Tab, 9, is dropped along with the other controls.
                if (!(dropControls && c >= 0 && c < 32 && c != L'\r' && c != L'\n'))
                    out += c;
            }
        }
        return out;
    }
} // namespace Utils
