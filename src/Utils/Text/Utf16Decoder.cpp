/*
 * Pairs surrogates across calls: Add parks a high surrogate in m_high and settles it when the next
 * unit arrives, or Finish does at the end of the text.
 */
#include "Utils/Text/Utf16Decoder.h"

namespace Utils
{
    namespace
    {
        bool IsHighSurrogate(char16_t unit)
        {
            return unit >= 0xD800 && unit <= 0xDBFF;
        }

        bool IsLowSurrogate(char16_t unit)
        {
            return unit >= 0xDC00 && unit <= 0xDFFF;
        }
    }

    void Utf16Decoder::Add(char16_t unit)
    {
        if (m_high != 0)
        {
            const char32_t high = m_high;
            m_high = 0;
            if (IsLowSurrogate(unit))
            {
                // D83D then DE00: 0x3D << 10 is 0xF400, plus 0x10000 and 0x200 gives U+1F600.
                m_out.push_back(static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00)));
                return;
            }
            // The current unit still goes through the tests below, so a second high surrogate
            // waits in its turn.
            AddLone(static_cast<char16_t>(high));
        }
        if (IsHighSurrogate(unit))
            m_high = unit;
        else if (IsLowSurrogate(unit))
            AddLone(unit);
        else
            m_out.push_back(static_cast<wchar_t>(unit));
    }

    void Utf16Decoder::Finish()
    {
        if (m_high == 0)
            return;
        AddLone(m_high);
        m_high = 0;
    }

    void Utf16Decoder::AddLone(char16_t unit)
    {
        m_out.push_back(m_lone == ReplaceLoneSurrogates ? static_cast<wchar_t>(0xFFFD) : static_cast<wchar_t>(unit));
    }
}
