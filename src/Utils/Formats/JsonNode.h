#pragma once

// A read-only tree over a small JSON document held in a wide string: the
// root "_ROOT_" is an object or an array; every member becomes a child named
// after the member, every array element a child named "<holder>[<index>]"
// (list[2], _ROOT_[0][1]). Paths join names with c_nodeSeparator, so
// "list.list[2].x" is member x of the third element of member list; a member
// whose name holds "." cannot be reached as one step.
//
//     Utils::JsonNode root(L"{ \"a\": { \"b\": 1 } }");
//     const std::int64_t b = root[L"a.b"].AsInt();
//
// The tree shares one document: each node points at its own value inside
// it and keeps the whole document alive, and its children are shared, so a
// node from FindNode outlives its parent. An element's name is its holder's
// name and its own "[<index>]" (Utils::ChainedText), made when asked, so
// memory follows the text however deep it nests and however long its names.
// Member order is the order of the underlying unordered map, not of the text;
// a repeated member name keeps the later value. Conversions never read text:
// a string holding 5 is not an integer.
//
// Failures are Error, raised through the exception hooks.
//
// Threads: nothing changes after construction; any thread may read a tree.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ESS/Exception.h"
#include "Utils/Formats/JsonSpirit.h"
#include "Utils/Text/ChainedText.h"

namespace Utils
{
    class JsonNode
    {
    public:
        class Error : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        using Value = json_spirit::wumValue;
        using NodePtr = boost::shared_ptr<JsonNode>;
        using NodeList = std::vector<NodePtr>;
        using PairList = std::vector<std::pair<std::wstring, std::wstring>>;

        static const wchar_t c_nodeSeparator = L'.';

        // Parses text; the root must be an object or an array.
        explicit JsonNode(const std::wstring& text);
        // A childless node holding a copy of value; the tree building's own.
        JsonNode(const std::wstring& name, const Value& value);
        ~JsonNode();

        JsonNode(const JsonNode&) = default;
        JsonNode& operator=(const JsonNode&) = delete;

        std::wstring Name() const { return m_name.Str(); }
        std::size_t SubNodesCount() const { return m_children.size(); }
        bool IsEmpty() const { return m_children.empty(); }

        bool IsObject() const { return Type() == json_spirit::obj_type; }
        bool IsArray() const { return Type() == json_spirit::array_type; }
        bool IsString() const { return Type() == json_spirit::str_type; }
        bool IsBoolean() const { return Type() == json_spirit::bool_type; }
        bool IsInteger() const { return Type() == json_spirit::int_type; }
        bool IsReal() const { return Type() == json_spirit::real_type; }
        bool IsNull() const { return Type() == json_spirit::null_type; }

        // Empty when nothing lies at path.
        NodePtr FindNode(const std::wstring& path) const;
        bool NodeExists(const std::wstring& path) const;
        // Throw Error for a missing path, a node that is not an array or an
        // index beyond its elements.
        const JsonNode& operator[](const std::wstring& path) const;
        const JsonNode& operator[](std::size_t index) const;

        // The leaf's value: AsString gives the text of a string, bool,
        // integer or real (reals with 17 significant digits); AsInt refuses
        // an unsigned value beyond the signed range; AsUInt reads a negative
        // value in two's complement (-1 gives 18446744073709551615); AsDouble
        // also takes integers; AsBool takes booleans only.
        std::wstring AsString() const;
        std::int64_t AsInt() const;
        std::uint64_t AsUInt() const;
        double AsDouble() const;
        bool AsBool() const;

        // Compact text: "{ "a": 1, "b": "x" }", "[ 1, 2 ]", "{ }".
        std::wstring ToString() const;
        std::wstring ToPrettyString() const;

        // Every path below the node, each once, sorted.
        std::set<std::wstring> ListNodes() const;
        // (prefix.path, value text) for every leaf below the node, depth
        // first; a null leaf fails as AsString does.
        PairList NodePairs(const std::wstring& prefix) const;

        // Compares the values; names do not count.
        bool operator==(const JsonNode& other) const;
        bool operator!=(const JsonNode& other) const { return !(*this == other); }

        static bool IsValidJson(const std::wstring& text);
        // Escapes backslash, CR, LF, tab, double quote, backspace and form feed.
        static std::string EscapeSpecialSymbols(const std::string& text);
        static std::wstring EscapeSpecialSymbols(const std::wstring& text);

    private:
        json_spirit::Value_type Type() const { return m_value->type(); }

        // A node over value, a part of the document that document owns.
        JsonNode(ChainedText name, const boost::shared_ptr<const Value>& document, const Value& value);

        void FillObject(const json_spirit::wumObject& object, const NodePtr& parent);
        void FillArray(const json_spirit::wumArray& array, const NodePtr& parent);
        void FillChild(JsonNode& target, const NodePtr& child);
        std::wstring NodeToString() const;
        static std::wstring ValueToString(const Value& value);
        // key: the path of node, restored on return.
        static void NodePairsImpl(PairList& out, std::wstring& key, const JsonNode& node);
        // path: empty, or the path of node and the separator; restored on return.
        static void ListNodesImpl(std::set<std::wstring>& out, std::wstring& path, const JsonNode& node);

        template <class T, class F>
        T ReturnAs(F convert) const;

        ChainedText m_name;
        boost::shared_ptr<const Value> m_value; // shares the ownership of the whole document
        NodeList m_children;
    };
}
