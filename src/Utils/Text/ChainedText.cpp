/*
 * Builds text as a chain of parts linked from the last tail back to the first, and reads it
 * without recursion. Each part stores the total length up to its own end, so a tail's position is
 * known without visiting the parts before it.
 */
#include "Utils/Text/ChainedText.h"

#include <utility>

namespace Utils
{
    // m_size reads the two members, not the moved-from parameters, and so relies on being declared
    // after them.
    ChainedText::Part::Part(std::shared_ptr<const Part> head, std::wstring tail)
        : m_head(std::move(head)), m_tail(std::move(tail)), m_size((m_head ? m_head->m_size : 0) + m_tail.size())
    {
    }

    ChainedText::ChainedText(std::wstring text) : m_part(std::make_shared<Part>(nullptr, std::move(text)))
    {
    }

    ChainedText::ChainedText(const ChainedText& head, std::wstring tail)
        : m_part(std::make_shared<Part>(head.m_part, std::move(tail)))
    {
    }

    std::wstring ChainedText::Str() const
    {
        std::wstring text;
        AppendTo(text);
        return text;
    }

    void ChainedText::AppendTo(std::wstring& out) const
    {
        // Each tail goes to its place from the back, so the chain is walked once.
        const std::size_t start = out.size();
        // The text must have its full length before the tails are copied in: for "config" +
        // ".server", ".server" goes to 13 - 7 = 6 first, then "config" to 0.
        out.resize(start + Size());
        for (const Part* part = m_part.get(); part != nullptr; part = part->m_head.get())
            part->m_tail.copy(&out[start + part->m_size - part->m_tail.size()], part->m_tail.size());
    }

    bool ChainedText::Equals(const wchar_t* text, std::size_t size) const
    {
        // Equal sizes keep every text + at below within the caller's characters.
        if (size != Size())
            return false;
        for (const Part* part = m_part.get(); part != nullptr; part = part->m_head.get())
        {
            const std::size_t at = part->m_size - part->m_tail.size();
            if (part->m_tail.compare(0, part->m_tail.size(), text + at, part->m_tail.size()) != 0)
                return false;
        }
        return true;
    }
} // namespace Utils
