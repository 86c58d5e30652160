#pragma once

// Utils::XmlParser reads a whole XML document, given as wide text, into a
// flat list of its elements in document order. Each element is named by its
// path from the root, element names joined by "." ("config.server.port"),
// and keeps its text (its first text or CDATA child) and its attributes in
// order. Lookups are exact and the first match wins; values convert through
// LexicalCast, so a value that does not convert throws BadLexicalCast.
//
// The text comes from outside: text that is not well-formed XML (the empty
// text and text without an element included) throws XmlParserException with
// the parser's description and the offset, in characters of the given text.
// Memory follows the text: a node keeps its own name behind its parent's
// (Utils::ChainedText) and makes its path when asked. Limits are the same
// exception: nesting deeper than 256 elements, and paths longer than 2^24
// characters in all, which is what ListNodes and ToString would have to make.
//
// The objects are plain copies, immutable after construction; read them from
// any thread. Nothing here is fatal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ESS/Exception.h"
#include "Utils/Text/ChainedText.h"

namespace pugi
{
    class xml_node;
    class xml_attribute;
} // namespace pugi

namespace Utils
{
    class XmlParser
    {
    public:
        class XmlParserException : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        class Node
        {
        public:
            class Attribute
            {
            public:
                explicit Attribute(const pugi::xml_attribute& attr);

                const std::wstring& Name() const { return m_name; }
                const std::wstring& AsString() const { return m_value; }
                std::int64_t AsInt() const;
                std::uint64_t AsUInt() const;
                std::uint32_t AsUnsigned() const;
                double AsDouble() const;
                bool AsBool() const;

                // name="value", nothing escaped.
                std::wstring ToString() const;

            private:
                std::wstring m_name;
                std::wstring m_value;
            };

            // path: the element's dotted path from the root.
            Node(const pugi::xml_node& node, ChainedText path);

            std::wstring Name() const { return m_path.Str(); }
            const ChainedText& Path() const { return m_path; }
            const std::wstring& AsString() const { return m_value; }
            std::int64_t AsInt() const;
            std::uint64_t AsUInt() const;
            double AsDouble() const;
            bool AsBool() const;

            std::vector<std::wstring> ListAttributes() const;
            bool AttrExists(const std::wstring& name) const;
            // Throws XmlParserException when the node has no such attribute.
            const Attribute& operator[](const std::wstring& name) const;

            // A readable listing of the node, not XML: "<path" with each
            // attribute on its own line, then the value or "/>".
            std::wstring ToString() const;

        private:
            friend class XmlParser;

            void FillAttributes(const pugi::xml_node& node);
            // ToString's text at the end of out.
            void AppendTo(std::wstring& out) const;
            // ToString's size without the attributes.
            std::size_t TextSizeHint() const
            {
                return m_value.empty() ? m_path.Size() + 3 : 2 * m_path.Size() + m_value.size() + 8;
            }

            ChainedText m_path;
            std::wstring m_value;
            std::vector<Attribute> m_attributes;
        };

        explicit XmlParser(const std::wstring& text);

        // Every node's name in list order; a repeated path once per element.
        std::vector<std::wstring> ListNodes() const;
        bool NodeExists(const std::wstring& name) const;
        // Throws XmlParserException when no node has that name.
        const Node& operator[](const std::wstring& name) const;

        // Every node's ToString(), each followed by "\n".
        std::wstring ToString() const;

    private:
        void FillNodes(const pugi::xml_node& parent);

        std::vector<Node> m_nodes;
    };

    // The text as XML character data: the five predefined references always;
    // with dropControls also without characters below 32 other than CR and LF.
    std::wstring EscapeXml(const std::wstring& text, bool dropControls);
} // namespace Utils
