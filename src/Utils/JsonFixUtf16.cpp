#include "Utils/JsonFixUtf16.h"

#include <exception>

#include <boost/any.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "Utils/AtomicInt.h"
#include "Utils/DelayInit.h"
#include "Utils/JsonSpirit.h"

namespace Utils
{
    namespace
    {
        using Iter = std::wstring::const_iterator;

        AtomicInt g_seqConverted;
        AtomicInt g_exceptions;

        // A type of its own lets ReadRun add the input text to format errors alone; other
        // exceptions pass through it untouched.
        class JsonBadInput : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        [[noreturn]] void Fail(const std::wstring& message)
        {
            ESS::DoExceptionPayload<JsonBadInput>(ESS_LOCATION, message, boost::any());
        }

        unsigned HexToNum(wchar_t c)
        {
            if (c >= L'0' && c <= L'9')
                return static_cast<unsigned>(c - L'0');
            if (c >= L'a' && c <= L'f')
                return static_cast<unsigned>(c - L'a' + 10);
            if (c >= L'A' && c <= L'F')
                return static_cast<unsigned>(c - L'A' + 10);
            // Fail does not return, so this path needs no return value.
            Fail(fmt::format(L"Bad hex char '{}'", c));
        }

        // The run of "\uXXXX" escapes from the backslash on, as UTF-16 code units.
        class ReadSeq
        {
        public:
            // Reading stops quietly at the first characters that do not start an escape. A cut or
            // malformed escape throws even after good ones, so such a run is refused as a whole
            // and not decoded in part.
            ReadSeq(Iter begin, Iter end) : m_pos(begin), m_end(end)
            {
                while (Available() >= 2)
                {
                    if (At(0) != L'\\' || At(1) != L'u')
                        break;
                    if (Available() < 6)
                        Fail(L"Not enough chars in '\\u' sequence!");
                    unsigned unit = 0;
                    // Each digit shifts the earlier ones up by four bits: 00e9 goes 0, 0, 0xE,
                    // 0xE9. Four digits give at most 0xFFFF, so the cast to char16_t loses
                    // nothing.
                    for (int i = 2; i < 6; ++i)
                        unit = (unit << 4) | HexToNum(At(i));
                    m_units.push_back(static_cast<char16_t>(unit));
                    m_consumed += 6;
                    m_pos += 6;
                }
                if (m_units.empty())
                    Fail(L"Unable to convert even one '\\uXXXX' token");
            }

            std::size_t Count() const { return m_units.size(); }
            std::size_t Consumed() const { return m_consumed; }
            const std::u16string& Units() const { return m_units; }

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
            std::size_t m_consumed = 0;
            std::u16string m_units;
        };

        bool IsHighSurrogate(char16_t unit)
        {
            return unit >= 0xD800 && unit <= 0xDBFF;
        }

        bool IsLowSurrogate(char16_t unit)
        {
            return unit >= 0xDC00 && unit <= 0xDFFF;
        }

        // A high surrogate followed by a low one is one character; a surrogate
        // without its partner is U+FFFD; every other unit is itself, U+FEFF
        // and U+FFFE included (inside a string they mark no byte order).
        std::wstring Utf16ToUtf32(const std::u16string& units)
        {
            std::wstring result;
            result.reserve(units.size());
            for (std::size_t i = 0; i < units.size(); ++i)
            {
                const char32_t unit = units[i];
                // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The bound on
                // i + 1 keeps a high surrogate at the very end from reading past the string.
                if (IsHighSurrogate(units[i]) && i + 1 < units.size() && IsLowSurrogate(units[i + 1]))
                {
                    const char32_t low = units[++i];
                    result.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                }
                else if (IsHighSurrogate(units[i]) || IsLowSurrogate(units[i]))
                {
                    // Only the unpaired unit is replaced, and the next one is judged afresh: D800
                    // D83D DE00 gives U+FFFD and then U+1F600.
                    result.push_back(static_cast<wchar_t>(0xFFFD));
                }
                else
                {
                    result.push_back(static_cast<wchar_t>(unit));
                }
            }
            return result;
        }

        // A failure to read the run names the whole rest of the input.
        ReadSeq ReadRun(Iter begin, Iter end)
        {
            try
            {
                return ReadSeq(begin, end);
            }
            catch (const JsonBadInput& e)
            {
                Fail(fmt::format(L"Error '{}' for input '{}'", e.Message(), std::wstring(begin, end)));
            }
        }

        std::size_t FixUtf16(std::wstring& out, Iter begin, Iter end)
        {
            const ReadSeq seq = ReadRun(begin, end);
            if (seq.Count() == 1)
                return 0;

            // The conversion is complete before anything is appended, so an exception from it
            // leaves out as it was.
            out += Utf16ToUtf32(seq.Units());
            g_seqConverted.FetchAdd(1);
            return seq.Consumed();
        }

        std::size_t JsonFixUtf16(std::wstring& out, Iter begin, Iter end)
        {
            try
            {
                return FixUtf16(out, begin, end);
            }
            catch (const std::exception&)
            {
                g_exceptions.FetchAdd(1);
                return 0;
            }
        }

        // The constant exists for its initialiser: static initialisation hands over the
        // installer's address, and the comma operator makes the value true.
        const bool g_registered = (DelayInitHost::Inst().Register(&detail::InstallJsonFixUtf16, 0), true);
    }

    std::string GetJsonFixUtf16Stats()
    {
        // The counters are read one after the other, so with readers at work the two numbers may
        // belong to slightly different moments. Single escapes are in neither.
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
