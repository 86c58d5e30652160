#pragma once

// Wide text made of a shared head and a tail of its own: the names of a
// tree's nodes, each its parent's name and a few characters more, cost only
// their tails however deep the tree and however long the names above them.
//
//     const Utils::ChainedText root(L"config");
//     const Utils::ChainedText port(Utils::ChainedText(root, L".server"), L".port");
//     port.Str();                 // "config.server.port"
//     port == L"config.server.port";   // compared in place, nothing built
//
// A value is immutable and cheap to copy (copies share the parts); it keeps
// the heads it was made from alive, and the last one to go releases its
// chain part by part, by recursion: the callers bound the depth (XML and JSON
// nesting). Any thread may read and copy one; the parts are shared with
// counted references.

#include <cstddef>
#include <memory>
#include <string>

namespace Utils
{
    class ChainedText
    {
    public:
        // The empty text.
        ChainedText() = default;
        explicit ChainedText(std::wstring text);
        // head's text followed by tail.
        ChainedText(const ChainedText& head, std::wstring tail);

        std::size_t Size() const { return m_part ? m_part->m_size : 0; }

        // The whole text.
        std::wstring Str() const;
        void AppendTo(std::wstring& out) const;

        // Whether the size characters at text are this text.
        bool Equals(const wchar_t* text, std::size_t size) const;
        bool operator==(const std::wstring& text) const { return Equals(text.data(), text.size()); }
        bool operator!=(const std::wstring& text) const { return !(*this == text); }

    private:
        struct Part
        {
            Part(std::shared_ptr<const Part> head, std::wstring tail);

            std::shared_ptr<const Part> m_head; // empty for the first part
            std::wstring m_tail;
            std::size_t m_size; // of the whole text up to and with this tail
        };

        std::shared_ptr<const Part> m_part; // empty for the empty text
    };
} // namespace Utils
