/*
 * Presents a JSON text as a tree of named nodes that can be looked up by path, converted to C++
 * types, listed and written back as text. The root constructor parses into one shared document and
 * then builds the child nodes recursively. A child does not copy its value but points into that
 * document and shares its ownership, so the document must stay unchanged once nodes exist. Lookups
 * and listings walk the child nodes, whereas conversions, comparison and pretty printing read the
 * document value behind a node. Failed parsing, lookup and conversion end in Fail, which throws
 * JsonNode::Error.
 */
#include "Utils/Formats/JsonNode.h"

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

#include <boost/algorithm/string/replace.hpp>
#include <boost/any.hpp>
#include <boost/make_shared.hpp>
#include <fmt/format.h>

#include "ESS/Raise.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"

namespace Utils
{
    namespace
    {
        // Also the start of the element names under a root array: its first element is called
        // _ROOT_[0], and a path has to spell it that way.
        const wchar_t* const c_rootName = L"_ROOT_";

        // Being noreturn, it lets ReturnAs end in a handler without a return value.
        [[noreturn]] void Fail(const std::string& message)
        {
            ESS::DoExceptionPayload<JsonNode::Error>(ESS_LOCATION, ESS::ToWide(message), boost::any());
        }

        // Edits its own copy, one pass over the text per table entry. Characters outside the
        // table, other control characters among them, stay as they are.
        template <class Text>
        Text EscapeImpl(Text text)
        {
            using Char = typename Text::value_type;
            // The backslash goes first, so the ones added later stay single.
            static const std::pair<Char, Char> c_passes[] = {
                {'\\', '\\'}, {'\r', 'r'}, {'\n', 'n'}, {'\t', 't'}, {'"', '"'}, {'\b', 'b'}, {'\f', 'f'}};
            for (const auto& pass : c_passes)
            {
                const Text from(1, pass.first);
                // The braces matter: they make a string of two characters, whereas parentheses
                // would mean a count and a fill character.
                const Text to{Char('\\'), pass.second};
                boost::algorithm::replace_all(text, from, to);
            }
            return text;
        }
    }

    JsonNode::JsonNode(const std::wstring& text) : m_name(std::wstring(c_rootName))
    {
        const boost::shared_ptr<Value> document = boost::make_shared<Value>();
        m_value = document;
        try
        {
            // Error_position is not derived from std::exception, hence the two handlers; the first
            // can also report line and column.
            json_spirit::read_string_or_throw(text, *document);
        }
        catch (const json_spirit::Error_position& e)
        {
            Fail(fmt::format("JSON format is incorrect: {}; Line = {}; Column = {}", e.reason_, e.line_, e.column_));
        }
        catch (const std::exception& e)
        {
            Fail(std::string("JSON format is incorrect: ") + e.what());
        }

        // Nodes may take pointers into the document only now that it is complete, since a
        // container that grows during the read can move its elements. The null parent stands for
        // this root node.
        if (IsObject())
            FillObject(m_value->get_obj(), NodePtr());
        else if (IsArray())
            FillArray(m_value->get_array(), NodePtr());
        else
            Fail("JSON data is incorrect: root element is not an object and is not an array.");
    }

    // The value is copied into a document of its own, so the caller's may go away.
    JsonNode::JsonNode(const std::wstring& name, const Value& value)
        : m_name(name), m_value(boost::make_shared<const Value>(value))
    {
    }

    // The aliasing form of shared_ptr: the pointer leads to value, but the ownership is that of
    // document, so one child held by a caller keeps the whole document alive. value must lie
    // inside document.
    JsonNode::JsonNode(ChainedText name, const boost::shared_ptr<const Value>& document, const Value& value)
        : m_name(std::move(name)), m_value(document, &value)
    {
    }

    JsonNode::~JsonNode()
    {
        // Releases the children from last to first, an order the vector's own destructor does not
        // promise. A child that a caller still holds lives on.
        while (!m_children.empty())
            m_children.pop_back();
    }

    // The recursion is as deep as the document is nested. It runs on the root object throughout,
    // so m_value in FillObject and FillArray is the root's, while the child is handed on as the
    // parent to fill.
    void JsonNode::FillChild(JsonNode& target, const NodePtr& child)
    {
        target.m_children.push_back(child);
        if (child->IsObject())
            FillObject(child->m_value->get_obj(), child);
        else if (child->IsArray())
            FillArray(child->m_value->get_array(), child);
    }

    void JsonNode::FillObject(const json_spirit::wumObject& object, const NodePtr& parent)
    {
        JsonNode& target = parent ? *parent : *this;
        target.m_children.reserve(object.size());
        for (const auto& member : object)
            FillChild(target, NodePtr(new JsonNode(ChainedText(member.first), m_value, member.second)));
    }

    void JsonNode::FillArray(const json_spirit::wumArray& array, const NodePtr& parent)
    {
        JsonNode& target = parent ? *parent : *this;
        target.m_children.reserve(array.size());
        // An element's name repeats that of its array: the second element of a member "list" is
        // list[1], and the first element inside that one is list[1][0].
        for (std::size_t i = 0; i < array.size(); ++i)
            FillChild(target, NodePtr(new JsonNode(ChainedText(target.m_name, L"[" + std::to_wstring(i) + L"]"),
                                                   m_value, array[i])));
    }

    JsonNode::NodePtr JsonNode::FindNode(const std::wstring& path) const
    {
        // One step per separator, each matched in place in the path.
        const JsonNode* node = this;
        std::size_t begin = 0;
        for (;;)
        {
            const std::size_t dot = path.find(c_nodeSeparator, begin);
            const std::size_t length = (dot == std::wstring::npos) ? std::wstring::npos : dot - begin;
            const NodePtr* found = nullptr;
            for (const NodePtr& child : node->m_children)
            {
                // The last step has length npos, which min cuts to the rest of the path. For "ab",
                // separator, "c" the first step compares 2 characters from 0, the second min(npos,
                // 4 - 3) = 1 character from 3. Among children of one name the first wins.
                const std::size_t size = std::min(length, path.size() - begin);
                if (child->m_name.Equals(path.data() + begin, size))
                {
                    found = &child;
                    break;
                }
            }
            if (found == nullptr)
                return NodePtr();
            if (dot == std::wstring::npos)
                return *found;
            // A plain pointer is enough, because this node owns the subtree for the whole walk.
            node = found->get();
            begin = dot + 1;
        }
    }

    bool JsonNode::NodeExists(const std::wstring& path) const
    {
        return static_cast<bool>(FindNode(path));
    }

    const JsonNode& JsonNode::operator[](const std::wstring& path) const
    {
        const NodePtr node = FindNode(path);
        if (!node)
            Fail("Node \"" + WstringToUtf8(path) + "\" does not exist.\nParent node: " + WstringToUtf8(NodeToString()));
        return *node; // kept alive by this node's subtree
    }

    const JsonNode& JsonNode::operator[](std::size_t index) const
    {
        // The type is tested first because an object has children too, and they would otherwise be
        // reachable by position.
        if (!IsArray())
            Fail("Node \"" + WstringToUtf8(Name()) + "\" is not array.");
        if (index >= m_children.size())
            Fail(fmt::format("Bad index {} for node \"{}\", size: {}", index, WstringToUtf8(Name()), m_children.size()));
        return *m_children[index];
    }

    // The getters of json_spirit throw std::runtime_error when the value is of another type; that
    // becomes an Error naming the node and the target type. Exceptions that are not runtime errors
    // pass through.
    template <class T, class F>
    T JsonNode::ReturnAs(F convert) const
    {
        try
        {
            return convert();
        }
        catch (const std::runtime_error&)
        {
            Fail("Could not convert value of node '" + WstringToUtf8(Name()) + "' to " + typeid(T).name() + ".\n");
        }
    }

    std::wstring JsonNode::AsString() const
    {
        return ReturnAs<std::wstring>([this] { return ValueToString(*m_value); });
    }

    std::int64_t JsonNode::AsInt() const
    {
        return ReturnAs<std::int64_t>([this] {
            // An unsigned value beyond the signed range has no signed reading.
            if (m_value->is_uint64())
                throw std::runtime_error("unsigned value beyond the signed range");
            return m_value->get_int64();
        });
    }

    std::uint64_t JsonNode::AsUInt() const
    {
        return ReturnAs<std::uint64_t>([this] { return m_value->get_uint64(); });
    }

    double JsonNode::AsDouble() const
    {
        return ReturnAs<double>([this] { return m_value->get_real(); });
    }

    bool JsonNode::AsBool() const
    {
        return ReturnAs<bool>([this] { return m_value->get_bool(); });
    }

    // Gives a string raw, without quotes or escapes, unlike NodeToString.
    std::wstring JsonNode::ValueToString(const Value& value)
    {
        switch (value.type())
        {
        case json_spirit::bool_type:
            return value.get_bool() ? L"true" : L"false";
        case json_spirit::int_type:
            // The unsigned getter is needed for numbers above the signed range, such as
            // 18446744073709551615, which an int64 cannot hold.
            return value.is_uint64() ? LexicalCast<std::wstring>(value.get_uint64())
                                     : LexicalCast<std::wstring>(value.get_int64());
        case json_spirit::real_type:
            return LexicalCast<std::wstring>(value.get_real());
        default:
            return value.get_str(); // throws for object, array and null
        }
    }

    std::wstring JsonNode::NodeToString() const
    {
        // Null and strings are handled here because ValueToString throws for the one and leaves
        // the other unquoted.
        switch (Type())
        {
        case json_spirit::null_type:
            return L"null";
        case json_spirit::str_type:
            return L"\"" + EscapeSpecialSymbols(m_value->get_str()) + L"\"";
        case json_spirit::obj_type:
        case json_spirit::array_type:
            break;
        default:
            return ValueToString(*m_value);
        }

        const bool object = IsObject();
        // Without this return the erase below would take off the opening bracket and its space, as
        // no ", " would have been added.
        if (m_children.empty())
            return object ? L"{ }" : L"[ ]";
        std::wstring text = object ? L"{ " : L"[ ";
        for (const NodePtr& child : m_children)
        {
            if (object)
                text += L"\"" + EscapeSpecialSymbols(child->Name()) + L"\": ";
            text += child->NodeToString() + L", ";
        }
        // Drops the ", " after the last child: "[ 1, 2, " becomes "[ 1, 2" and then "[ 1, 2 ]".
        text.erase(text.size() - 2);
        text += object ? L" }" : L" ]";
        return text;
    }

    std::wstring JsonNode::ToString() const
    {
        return NodeToString();
    }

    std::wstring JsonNode::ToPrettyString() const
    {
        return json_spirit::write_string(*m_value, json_spirit::pretty_print);
    }

    std::set<std::wstring> JsonNode::ListNodes() const
    {
        // Paths are relative to this node, and containers are listed as well as leaves: {"a":
        // {"b": 1}} gives "a" and "a", separator, "b". Equal paths from repeated names appear
        // once.
        std::set<std::wstring> result;
        std::wstring path;
        ListNodesImpl(result, path, *this);
        return result;
    }

    // One path buffer for the whole walk: each step appends its name and takes
    // it off again, so the work follows the size of the listing even for long
    // names nested deep.
    void JsonNode::ListNodesImpl(std::set<std::wstring>& out, std::wstring& path, const JsonNode& node)
    {
        const std::size_t length = path.size();
        for (const NodePtr& child : node.m_children)
        {
            child->m_name.AppendTo(path);
            out.insert(path);
            if (!child->IsEmpty())
            {
                path += c_nodeSeparator;
                // The path ends in the separator here, and the nested call takes that length as
                // its base; the resize below then removes name and separator together.
                ListNodesImpl(out, path, *child);
            }
            path.resize(length);
        }
    }

    JsonNode::PairList JsonNode::NodePairs(const std::wstring& prefix) const
    {
        PairList result;
        // The separator follows the prefix even when that is empty. With prefix "cfg", {"a": {"b":
        // 1}} gives the one key "cfg", "a", "b" joined by separators, with the value "1".
        std::wstring key = prefix;
        NodePairsImpl(result, key, *this);
        return result;
    }

    // As in ListNodesImpl: the keys of the containers on the way are never
    // copied, only those of the leaves.
    void JsonNode::NodePairsImpl(PairList& out, std::wstring& key, const JsonNode& node)
    {
        const std::size_t length = key.size();
        for (const NodePtr& child : node.m_children)
        {
            key += c_nodeSeparator;
            child->m_name.AppendTo(key);
            // An empty container gives no pair. A null leaf has no string form, so AsString throws
            // Error and the walk ends there.
            if (child->IsObject() || child->IsArray())
                NodePairsImpl(out, key, *child);
            else
                out.emplace_back(key, child->AsString());
            key.resize(length);
        }
    }

    bool JsonNode::operator==(const JsonNode& other) const
    {
        // Comparing the pointers first saves a deep comparison when both nodes share one value.
        // Names are not compared, so nodes of different names with equal values are equal.
        return m_value == other.m_value || *m_value == *other.m_value;
    }

    // Asks only whether the reader accepts the text. The type of the root is not tested here,
    // whereas the constructor refuses a root that is neither object nor array.
    bool JsonNode::IsValidJson(const std::wstring& text)
    {
        try
        {
            Value scratch;
            json_spirit::read_string_or_throw(text, scratch);
            return true;
        }
        catch (...)
        {
            return false;
        }
    }

    std::string JsonNode::EscapeSpecialSymbols(const std::string& text)
    {
        return EscapeImpl(text);
    }

    std::wstring JsonNode::EscapeSpecialSymbols(const std::wstring& text)
    {
        return EscapeImpl(text);
    }
}
