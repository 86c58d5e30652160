#include "Utils/Formats/JsonFixUtf16.h"

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Utils/App/DelayInit.h"
#include "Utils/Formats/JsonSpirit.h"
#include "Utils/Text/Utf16Decoder.h"
#include "Utils/Threads/AtomicInt.h"

namespace Utils
{
    namespace
    {
        using Iter = std::wstring::const_iterator;

        AtomicInt g_seqConverted; // runs decoded as UTF-16
        AtomicInt g_exceptions;   // escapes left to the reader because their run could not be read

        // -1 for a character that is no hexadecimal digit.
        int HexToNum(wchar_t c)
        {
            if (c >= L'0' && c <= L'9')
                return static_cast<int>(c - L'0');
            if (c >= L'a' && c <= L'f')
                return static_cast<int>(c - L'a' + 10);
            if (c >= L'A' && c <= L'F')
                return static_cast<int>(c - L'A' + 10);
            return -1;
        }

        // The run of "\uXXXX" escapes from the backslash on, as UTF-16 code
        // units. It ends at the first thing that is no "\u"; it is broken when
        // it ends at a "\u" with fewer than four characters after it or with a
        // character among the four that is no hexadecimal digit.
        class ReadSeq
        {
        public:
            ReadSeq(Iter begin, Iter end) : m_pos(begin), m_end(end)
            {
                while (Available() >= 2 && At(0) == L'\\' && At(1) == L'u')
                {
                    if (Available() < 6)
                    {
                        m_broken = true;
                        return;
                    }
                    unsigned unit = 0;
                    for (int i = 2; i < 6; ++i)
                    {
                        const int digit = HexToNum(At(static_cast<std::size_t>(i)));
                        if (digit < 0)
                        {
                            m_broken = true;
                            return;
                        }
                        unit = (unit << 4) | static_cast<unsigned>(digit);
                    }
                    m_units.push_back(static_cast<char16_t>(unit));
                    m_pos += 6;
                }
            }

            bool Broken() const { return m_broken; }
            const std::u16string& Units() const { return m_units; }
            // Six characters per escape read.
            std::size_t Consumed() const { return 6 * m_units.size(); }

        private:
            std::size_t Available() const { return static_cast<std::size_t>(m_end - m_pos); }

            wchar_t At(std::size_t offs) const
            {
                const int available = static_cast<int>(Available());
                ESS_ASSERT((int)offs < available);
                return m_pos[static_cast<std::ptrdiff_t>(offs)];
            }

            Iter m_pos;
            const Iter m_end;
            bool m_broken = false;
            std::u16string m_units;
        };

        // A run of two or more escapes is decoded together; a single escape is
        // left to the reader. A broken run cannot be decoded together, and the
        // reader would decode its escapes one by one, asking here again at each
        // (a read of the rest of the run each time): that is done here at once,
        // each escape before the break its own unit and one refusal. The
        // escape that breaks the run is refused and left to the reader.
        std::size_t JsonFixUtf16(std::wstring& out, Iter begin, Iter end)
        {
            const ReadSeq seq(begin, end);
            const std::u16string& units = seq.Units();
            if (seq.Broken() || units.empty())
            {
                g_exceptions.FetchAdd(units.empty() ? 1 : static_cast<int>(units.size()));
                out.append(units.begin(), units.end());
                return seq.Consumed();
            }
            if (units.size() == 1)
                return 0;

            Utf16Decoder decoder(out, Utf16Decoder::ReplaceLoneSurrogates);
            for (char16_t unit : units)
                decoder.Add(unit);
            decoder.Finish();
            g_seqConverted.FetchAdd(1);
            return seq.Consumed();
        }

        const bool g_registered = (DelayInitHost::Inst().Register(&detail::InstallJsonFixUtf16, 0), true);
    }

    std::string GetJsonFixUtf16Stats()
    {
        return fmt::format("seq converted {}, exceptions {}", g_seqConverted.Get(), g_exceptions.Get());
    }

    namespace detail
    {
        void InstallJsonFixUtf16()
        {
            json_spirit::g_fixUtf16Hook = &JsonFixUtf16;
        }
    }
}
