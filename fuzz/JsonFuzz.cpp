// Fuzz target: the JSON tree over hostile text, with the "\u" fix installed.
// The bytes are read twice: as UTF-8, and as raw 32-bit wide characters (any
// value: lone surrogates, NUL, values beyond Unicode and negative ones).
//
// Findings: an exception other than JsonNode::Error; any fatal assertion; a
// text that IsValidJson refuses but that fails otherwise than with the
// position error ("JSON format is incorrect: <reason>; Line = <n>; Column =
// <n>"), or that it accepts but that gives neither a tree nor the root-element
// error; a tree whose compact or pretty text is no valid JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FatalAsFinding.h"
#include "Utils/Formats/JsonFixUtf16.h"
#include "Utils/Formats/JsonNode.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using Utils::JsonNode;

    void Check(bool cond)
    {
        if (!cond)
            std::abort();
    }

    bool IsNumberAt(const std::string& text, std::size_t& pos)
    {
        const std::size_t begin = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            ++pos;
        return pos > begin;
    }

    // "JSON format is incorrect: <reason>; Line = <n>; Column = <n>".
    bool IsPositionError(const std::string& message)
    {
        const std::string head = "JSON format is incorrect: ";
        const std::size_t line = message.rfind("; Line = ");
        if (message.compare(0, head.size(), head) != 0 || line == std::string::npos || line <= head.size())
            return false;
        std::size_t pos = line + std::strlen("; Line = ");
        if (!IsNumberAt(message, pos) || message.compare(pos, std::strlen("; Column = "), "; Column = ") != 0)
            return false;
        pos += std::strlen("; Column = ");
        return IsNumberAt(message, pos) && pos == message.size();
    }

    // Each conversion gives a value or the conversion error.
    void Convert(const JsonNode& node)
    {
        const auto tryIt = [](auto f) {
            try
            {
                f();
            }
            catch (const JsonNode::Error&)
            {
            }
        };
        tryIt([&node] { node.AsString(); });
        tryIt([&node] { node.AsInt(); });
        tryIt([&node] { node.AsUInt(); });
        tryIt([&node] { node.AsDouble(); });
        tryIt([&node] { node.AsBool(); });
    }

    void Walk(const JsonNode& root)
    {
        std::vector<const JsonNode*> pending = {&root};
        while (!pending.empty())
        {
            const JsonNode* node = pending.back();
            pending.pop_back();
            Convert(*node);
            Check(node->IsEmpty() == (node->SubNodesCount() == 0));
            if (node->IsArray())
            {
                for (std::size_t i = 0; i < node->SubNodesCount(); ++i)
                    pending.push_back(&(*node)[i]);
            }
            else
            {
                Check(node->IsObject() || node->IsEmpty());
            }
        }
    }

    void Run(const std::wstring& text)
    {
        const bool valid = JsonNode::IsValidJson(text);
        try
        {
            const JsonNode root(text);
            Check(valid);
            Walk(root);
            // One tree per reading: trees of deep texts are slow to build
            // under the sanitizers, and the replay runs under them all.
            Check(JsonNode::IsValidJson(root.ToString()) && JsonNode::IsValidJson(root.ToPrettyString()));
        }
        catch (const JsonNode::Error& e)
        {
            const std::string message = Utils::WstringToUtf8(e.Message());
            if (valid)
                Check(message == "JSON data is incorrect: root element is not an object and is not an array.");
            else
                Check(IsPositionError(message));
        }
        catch (...)
        {
            std::abort();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MakeFatalAFinding();
    static const bool g_fixInstalled = (Utils::detail::InstallJsonFixUtf16(), true);
    (void)g_fixInstalled;

    if (size > static_cast<std::size_t>(1) << 20)
        return 0;
    Run(Utils::Utf8ToWstring(std::string(reinterpret_cast<const char*>(data), size)));

    std::wstring units(size / sizeof(wchar_t), L'\0');
    if (!units.empty())
        std::memcpy(&units[0], data, units.size() * sizeof(wchar_t));
    Run(units);
    return 0;
}
