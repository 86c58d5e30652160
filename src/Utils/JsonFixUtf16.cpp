#include "Utils/JsonFixUtf16.h"

#include <exception>

#include <QString>
#include <QTextCodec>
#include <QVector>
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

        const QTextCodec* g_pCodec = nullptr; // set once by the installer
        AtomicInt g_seqConverted;
        AtomicInt g_exceptions;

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
            Fail(fmt::format(L"Bad hex char '{}'", c));
        }

        // The run of "\uXXXX" escapes from the backslash on, as UTF-16 bytes
        // in machine order.
        class ReadSeq
        {
        public:
            ReadSeq(Iter begin, Iter end) : m_pos(begin), m_end(end)
            {
                while (Available() >= 2)
                {
                    if (At(0) != L'\\' || At(1) != L'u')
                        break;
                    if (Available() < 6)
                        Fail(L"Not enough chars in '\\u' sequence!");
                    unsigned unit = 0;
                    for (int i = 2; i < 6; ++i)
                        unit = (unit << 4) | HexToNum(At(i));
                    const char16_t u16 = static_cast<char16_t>(unit);
                    m_bytes.append(reinterpret_cast<const char*>(&u16), sizeof(u16));
                    ++m_count;
                    m_consumed += 6;
                    m_pos += 6;
                }
                if (m_count == 0)
                    Fail(L"Unable to convert even one '\\uXXXX' token");
            }

            int Count() const { return m_count; }
            std::size_t Consumed() const { return m_consumed; }
            const QByteArray& Bytes() const { return m_bytes; }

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
            int m_count = 0;
            std::size_t m_consumed = 0;
            QByteArray m_bytes;
        };

        std::wstring Utf16ToUtf32(const QByteArray& input)
        {
            ESS_ASSERT((input.size() % 2) == 0);
            ESS_ASSERT(g_pCodec);
            // Without IgnoreHeader the codec would drop a leading U+FEFF and
            // byte-swap the rest after a leading U+FFFE.
            QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
            const QString text = g_pCodec->toUnicode(input.constData(), input.size(), &state);
            const QVector<uint> ucs4 = text.toUcs4();
            std::wstring result;
            result.reserve(static_cast<std::size_t>(ucs4.size()));
            for (uint c : ucs4)
                result.push_back(static_cast<wchar_t>(c));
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

            out += Utf16ToUtf32(seq.Bytes());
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
            g_pCodec = QTextCodec::codecForName("UTF-16");
            ESS_ASSERT(g_pCodec != 0);
            json_spirit::g_fixUtf16Hook = &JsonFixUtf16;
        }
    }
}
