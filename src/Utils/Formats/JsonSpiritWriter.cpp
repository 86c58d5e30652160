/*
 * Turns a tree of JSON values into JSON text on a wide stream, compact or indented as the option
 * bits ask. Each write_stream call builds a Generator, whose Output picks a writer by the value's
 * type and is called again for the contents of arrays and objects. Strings and member names pass
 * through the escaping helpers, and reals are formatted apart and adjusted before they reach the
 * stream. The nesting depth, which sets the indentation, is the one piece of state that changes
 * during a run.
 */
#include "Utils/Formats/JsonSpirit.h"

#include <cstdint>
#include <cwctype>
#include <iomanip>
#include <sstream>

namespace json_spirit
{
    namespace
    {
        // Appends the two-character escape and returns true, or leaves s alone and returns false,
        // so the caller must then write the character itself. The forward slash has no case here
        // and goes out unescaped.
        bool AddEscChar(wchar_t c, std::wstring& s)
        {
            switch (c)
            {
            case L'"': s += L"\\\""; return true;
            case L'\\': s += L"\\\\"; return true;
            case L'\b': s += L"\\b"; return true;
            case L'\f': s += L"\\f"; return true;
            case L'\n': s += L"\\n"; return true;
            case L'\r': s += L"\\r"; return true;
            case L'\t': s += L"\\t"; return true;
            default: return false;
            }
        }

        void AppendU16Escape(std::wstring& s, unsigned unit)
        {
            static const wchar_t c_hex[] = L"0123456789ABCDEF";
            s += L"\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                s += c_hex[(unit >> shift) & 0xF];
        }

        // A character beyond the BMP becomes its UTF-16 pair; one beyond
        // Unicode has no JSON spelling and becomes U+FFFD.
        void AppendNonPrintable(std::wstring& s, wchar_t c)
        {
            const unsigned code = static_cast<unsigned>(c);
            if (code <= 0xFFFF)
            {
                AppendU16Escape(s, code);
            }
            else if (code <= 0x10FFFF)
            {
                const unsigned v = code - 0x10000;
                AppendU16Escape(s, 0xD800 + (v >> 10));
                AppendU16Escape(s, 0xDC00 + (v & 0x3FF));
            }
            else
            {
                AppendU16Escape(s, 0xFFFD);
            }
        }

        // From the code point alone, never from the process's locale, so one
        // value always gives the same text: controls (C0, DEL, C1), surrogates,
        // noncharacters, the line and paragraph separators and values beyond
        // Unicode are not printable; everything else is.
        bool IsPrintable(std::uint32_t code)
        {
            if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
                return false;
            // Where wchar_t has 16 bits, a character beyond the BMP arrives as two surrogates;
            // each is escaped by itself and the pair stays a pair.
            if (code >= 0xD800 && code <= 0xDFFF)
                return false;
            // The mask ignores the lowest bit and the plane number, so it catches the last two
            // code points of each plane: 0xFFFE and 0xFFFF, 0x1FFFE and 0x1FFFF, and so on.
            if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE)
                return false;
            if (code == 0x2028 || code == 0x2029)
                return false;
            return code <= 0x10FFFF;
        }

        // Printable ASCII as it is; beyond ASCII only printable characters and
        // only with rawUtf8; everything else escaped.
        std::wstring AddEscChars(const std::wstring& text, bool rawUtf8)
        {
            std::wstring result;
            result.reserve(text.size());
            for (wchar_t c : text)
            {
                // Must come before the printable test: the quote and the backslash are printable
                // ASCII and would otherwise go out bare and break the string.
                if (AddEscChar(c, result))
                    continue;
                const std::uint32_t code = static_cast<std::uint32_t>(c);
                if (IsPrintable(code) && (code < 0x80 || rawUtf8))
                    result += c;
                else
                    AppendNonPrintable(result, c);
            }
            return result;
        }

        // Keeps one zero after a point ("100.0"), as the exponent stays.
        void RemoveTrailingZeros(std::wstring& text)
        {
            std::wstring exponent;
            // The exponent is set aside so that the search for the last nonzero digit sees the
            // mantissa alone: "1.500000000000000e+20" is cut to "1.5" and ends as "1.5e+20".
            const std::size_t e = text.find_first_of(L"eE");
            if (e != std::wstring::npos)
            {
                exponent = text.substr(e);
                text.erase(e);
            }
            // Without a point the final zeros are part of the number's size and must stay.
            if (text.find(L'.') != std::wstring::npos)
            {
                const std::size_t lastNonZero = text.find_last_not_of(L'0');
                if (lastNonZero != std::wstring::npos)
                    text.erase(lastNonZero + (text[lastNonZero] == L'.' ? 2 : 1));
            }
            text += exponent;
        }

        // Writes one value tree to a stream it only refers to, so the stream must outlive it. The
        // template serves value types that differ in how their Config stores object members.
        template <class Value>
        class Generator
        {
            using Config = typename Value::Config_type;

        public:
            // single_line_arrays switches on the pretty layout by itself, without pretty_print.
            // With remove_trailing_zeros the precision passed here goes unused, since OutputReal
            // then works with 16 digits.
            Generator(std::wostream& os, int options, unsigned precision)
                : m_os(os),
                  m_pretty((options & (pretty_print | single_line_arrays)) != 0),
                  m_rawUtf8((options & raw_utf8) != 0),
                  m_removeTrailingZeros((options & remove_trailing_zeros) != 0),
                  m_singleLineArrays((options & single_line_arrays) != 0),
                  m_precision(precision)
            {
            }

            void Output(const Value& value)
            {
                switch (value.type())
                {
                case obj_type: OutputObject(value.get_obj()); break;
                case array_type: OutputArray(value.get_array()); break;
                case str_type: OutputString(value.get_str()); break;
                case bool_type: m_os << (value.get_bool() ? L"true" : L"false"); break;
                case int_type:
                    // The value itself tells which getter fits: the unsigned one can return
                    // numbers above 9223372036854775807, which a signed 64-bit integer cannot
                    // hold.
                    if (value.is_uint64())
                        m_os << value.get_uint64();
                    else
                        m_os << value.get_int64();
                    break;
                case real_type: OutputReal(value.get_real()); break;
                case null_type: m_os << L"null"; break;
                }
            }

        private:
            void OutputString(const std::wstring& text)
            {
                m_os << L'"' << AddEscChars(text, m_rawUtf8) << L'"';
            }

            void OutputReal(double d)
            {
                // A stream of its own keeps showpoint and the precision from staying set on the
                // caller's stream.
                std::wostringstream os;
                if (m_removeTrailingZeros)
                {
                    // One digit fewer, so 0.1 does not come out as 0.1000...01.
                    os << std::showpoint << std::setprecision(16) << d;
                    std::wstring text = os.str();
                    RemoveTrailingZeros(text);
                    m_os << text;
                    return;
                }
                os << std::showpoint << std::setprecision(static_cast<int>(m_precision)) << d;
                std::wstring text = os.str();
                // showpoint leaves a bare point when every digit it prints is
                // before it ("92323720368547760.", "1.e+20"): not JSON.
                const std::size_t point = text.find(L'.');
                // Puts a zero after a bare point, whether the text ends there or an exponent
                // follows: "1.e+20" becomes "1.0e+20".
                if (point != std::wstring::npos && (point + 1 == text.size() || !std::iswdigit(text[point + 1])))
                    text.insert(point + 1, 1, L'0');
                m_os << text;
            }

            // Config reads the name and value out of the pair, so this code doesn't depend on the
            // pair's layout. The pretty form has a space on both sides of the colon.
            void OutputMember(const typename Config::Pair_type& member)
            {
                OutputString(Config::get_name(member));
                Space();
                m_os << L':';
                Space();
                Output(Config::get_value(member));
            }

            // These two overloads let OutputBlock walk arrays and objects with the same loop: the
            // element type decides whether a name is written.
            void OutputItem(const Value& value) { Output(value); }
            void OutputItem(const typename Config::Pair_type& member) { OutputMember(member); }

            void OutputObject(const typename Value::Object& object) { OutputBlock(object, L'{', L'}'); }

            void OutputArray(const typename Value::Array& array)
            {
                // Only an array whose elements are all scalars goes on one line, as in "[ 1, 2 ]";
                // an empty one comes out as "[ ]". One nested array or object sends the whole
                // array to the block layout.
                if (!m_singleLineArrays || HasComposite(array))
                {
                    OutputBlock(array, L'[', L']');
                    return;
                }
                m_os << L'[';
                Space();
                for (std::size_t i = 0; i < array.size(); ++i)
                {
                    Output(array[i]);
                    if (i + 1 != array.size())
                        m_os << L',';
                    Space();
                }
                m_os << L']';
            }

            static bool HasComposite(const typename Value::Array& array)
            {
                for (const Value& v : array)
                    if (v.type() == obj_type || v.type() == array_type)
                        return true;
                return false;
            }

            // Writes one item per line in the container's own order. The opening bracket is not
            // indented, because it continues a line that the caller has begun. In compact mode the
            // spacing helpers write nothing, which leaves "[1,2]".
            template <class Container>
            void OutputBlock(const Container& items, wchar_t open, wchar_t close)
            {
                m_os << open;
                NewLine();
                ++m_indent;
                for (auto it = items.begin(); it != items.end(); ++it)
                {
                    Indent();
                    OutputItem(*it);
                    if (std::next(it) != items.end())
                        m_os << L',';
                    NewLine();
                }
                // Lowered before the indent, so that the closing bracket lines up with the line
                // that opened the block.
                --m_indent;
                Indent();
                m_os << close;
            }

            void Indent()
            {
                if (!m_pretty)
                    return;
                for (int i = 0; i < m_indent; ++i)
                    m_os << L"    ";
            }
            void Space()
            {
                if (m_pretty)
                    m_os << L' ';
            }
            void NewLine()
            {
                if (m_pretty)
                    m_os << L'\n';
            }

            std::wostream& m_os;
            const bool m_pretty;
            const bool m_rawUtf8;
            const bool m_removeTrailingZeros;
            const bool m_singleLineArrays;
            const unsigned m_precision;
            // Number of blocks now open; each OutputBlock raises it and lowers it again, so
            // siblings start at the same depth.
            int m_indent = 0;
        };

        // The type of the value selects the write_stream overload, so both write_string forms give
        // the same text as the stream forms.
        template <class Value>
        std::wstring WriteString(const Value& value, int options, unsigned precision)
        {
            std::wostringstream os;
            write_stream(value, os, options, precision);
            return os.str();
        }
    }

    void write_stream(const wumValue& value, std::wostream& os, int options, unsigned precision)
    {
        Generator<wumValue>(os, options, precision).Output(value);
    }

    void write_stream(const wValue& value, std::wostream& os, int options, unsigned precision)
    {
        Generator<wValue>(os, options, precision).Output(value);
    }

    std::wstring write_string(const wumValue& value, int options, unsigned precision)
    {
        return WriteString(value, options, precision);
    }

    std::wstring write_string(const wValue& value, int options, unsigned precision)
    {
        return WriteString(value, options, precision);
    }
}
