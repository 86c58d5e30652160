/*
 * Converts a program's argument list between three forms: argv, a UTF-8 JSON object with members
 * arg0, arg1 and so on, and wide strings. The list itself holds locale-encoded strings, so text is
 * converted whenever it enters from JSON or leaves. Serialize writes the object, and the ByteArray
 * constructor reads it back by collecting the root's members in MemberTexts and then looking them
 * up by number. Both sides build the names with ArgName, which keeps them in step.
 */
#include "Utils/ArgStringList.h"

#include <cstdint>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "Platform/OsVersion.h"
#include "Utils/StringConv.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    namespace
    {
        // Until the JSON tree exists, the JSON form is read and written here
        // directly on wide-character RapidJSON.
        using WideEncoding = rapidjson::UTF32<wchar_t>;
        using WideBuffer = rapidjson::GenericStringBuffer<WideEncoding>;
        using WideWriter = rapidjson::Writer<WideBuffer, WideEncoding, WideEncoding>;

        const wchar_t* const c_argPrefix = L"arg";

        // The number has no padding: index 12 gives "arg12", so a member called "arg012" is never
        // found.
        std::wstring ArgName(std::size_t index)
        {
            return c_argPrefix + std::to_wstring(index);
        }

        // GetSize counts bytes.
        std::wstring BufferText(const WideBuffer& buffer)
        {
            return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
        }

        rapidjson::SizeType JsonLength(const std::wstring& text)
        {
            return static_cast<rapidjson::SizeType>(text.size());
        }

        // Collects the members of a root object as texts: a string as it
        // stands, any other value as its compact JSON text. Nested values go
        // straight to a writer and the reader runs iteratively, so deep
        // nesting in the input costs heap, never stack. The first of two
        // members with one name wins.
        class MemberTexts : public rapidjson::BaseReaderHandler<WideEncoding, MemberTexts>
        {
        public:
            MemberTexts() : m_writer(m_buffer) {}

            const std::map<std::wstring, std::wstring>& Members() const { return m_members; }

            bool Null()
            {
                return Scalar([](WideWriter& w) { return w.Null(); });
            }
            bool Bool(bool b)
            {
                return Scalar([b](WideWriter& w) { return w.Bool(b); });
            }
            // The reader chooses the event by sign and size: 5 arrives as Uint, -5 as Int. Either
            // way the stored text is the plain number.
            bool Int(int i)
            {
                return Scalar([i](WideWriter& w) { return w.Int(i); });
            }
            bool Uint(unsigned u)
            {
                return Scalar([u](WideWriter& w) { return w.Uint(u); });
            }
            bool Int64(std::int64_t i)
            {
                return Scalar([i](WideWriter& w) { return w.Int64(i); });
            }
            bool Uint64(std::uint64_t u)
            {
                return Scalar([u](WideWriter& w) { return w.Uint64(u); });
            }
            // The text is written anew from the parsed value, so 1.50 in the input is stored as
            // 1.5.
            bool Double(double d)
            {
                return Scalar([d](WideWriter& w) { return w.Double(d); });
            }

            // A member's own string is stored without quotes, while one inside a nested value goes
            // through the writer, which quotes and escapes it. The copy flag can be ignored
            // because the characters are copied before returning.
            bool String(const wchar_t* str, rapidjson::SizeType length, bool)
            {
                if (AtMemberLevel())
                {
                    m_members.emplace(m_key, std::wstring(str, length));
                    return true;
                }
                return !InNestedValue() || m_writer.String(str, length);
            }

            // Only names directly in the root replace m_key. Names deeper down go to the writer,
            // so m_key still holds the member's name when its nested value ends.
            bool Key(const wchar_t* str, rapidjson::SizeType length, bool)
            {
                if (AtMemberLevel())
                {
                    m_key.assign(str, length);
                    return true;
                }
                return !InNestedValue() || m_writer.Key(str, length);
            }

            bool StartObject()
            {
                // Depth 0 means this is the root. The flag has no effect on Open here, since the
                // depth is still 0, so the root's own brace is not written.
                if (m_depth == 0)
                    m_rootIsObject = true;
                const bool ok = Open([](WideWriter& w) { return w.StartObject(); });
                ++m_depth;
                return ok;
            }

            // A root array leaves m_rootIsObject false, so its whole content is skipped without an
            // error and no members result.
            bool StartArray()
            {
                const bool ok = Open([](WideWriter& w) { return w.StartArray(); });
                ++m_depth;
                return ok;
            }

            bool EndObject(rapidjson::SizeType count)
            {
                return Close([count](WideWriter& w) { return w.EndObject(count); });
            }

            bool EndArray(rapidjson::SizeType count)
            {
                return Close([count](WideWriter& w) { return w.EndArray(count); });
            }

        private:
            // Depth 1 is directly inside the root object, where each value belongs to m_key; from
            // depth 2 on, events are parts of one member's value.
            bool AtMemberLevel() const { return m_rootIsObject && m_depth == 1; }
            bool InNestedValue() const { return m_rootIsObject && m_depth >= 2; }

            void BeginValue()
            {
                m_buffer.Clear();
                // A RapidJSON writer accepts one root value, so it must be reset as well as the
                // buffer cleared before the next member's text.
                m_writer.Reset(m_buffer);
            }

            void EndValue()
            {
                m_members.emplace(m_key, BufferText(m_buffer));
            }

            // Writes a value that is complete in one event. Outside a root object it writes
            // nothing and returns true, because false would make the reader stop with an error.
            template <class F>
            bool Scalar(F write)
            {
                if (AtMemberLevel())
                {
                    BeginValue();
                    const bool ok = write(m_writer);
                    EndValue();
                    return ok;
                }
                return !InNestedValue() || write(m_writer);
            }

            // Runs before the caller raises m_depth, so a container that is itself a member's
            // value is still seen at depth 1 and starts a fresh text.
            template <class F>
            bool Open(F write)
            {
                if (AtMemberLevel())
                    BeginValue();
                return !(AtMemberLevel() || InNestedValue()) || write(m_writer);
            }

            // Mirrors Open: the bracket is written at the inner depth, and the text is stored once
            // the depth is back to 1. For {"arg0":{"a":1}}, the inner brace closes at depth 2 and
            // {"a":1} is stored under arg0; the outer brace closes at depth 1 and writes nothing.
            template <class F>
            bool Close(F write)
            {
                const bool ok = !InNestedValue() || write(m_writer);
                --m_depth;
                if (AtMemberLevel())
                    EndValue();
                return ok;
            }

            // Must be declared before m_writer, whose constructor takes it.
            WideBuffer m_buffer;
            WideWriter m_writer;
            int m_depth = 0; // containers open at the current event
            bool m_rootIsObject = false;
            std::wstring m_key;
            std::map<std::wstring, std::wstring> m_members;
        };
    }

    ArgStringList::ArgStringList(int argc, char** argv)
    {
        // macOS leaves out the arguments for which FilterSpecialArg holds;
        // on Linux every argument stays.
        const bool filterSpecial = Platform::OsVersion::IsOSX();
        for (int i = 0; i < argc; ++i)
        {
            if (filterSpecial && FilterSpecialArg(argv[i]))
                continue;
            push_back(argv[i]);
        }
    }

    ArgStringList::ArgStringList(const ByteArray& bytes)
    {
        // Empty input gives an empty list; the parser would report it as an error.
        if (bytes.IsEmpty())
            return;

        const std::wstring text = Utf8ToWstring(ByteArrayToString(bytes));

        // Comments and text after the first value are accepted, as by the
        // system's JSON reader.
        constexpr unsigned c_flags =
            rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseCommentsFlag;
        MemberTexts handler;
        // The stream keeps only a pointer, so text must outlive the parse, and it ends at the
        // first null character.
        rapidjson::GenericStringStream<WideEncoding> stream(text.c_str());
        rapidjson::GenericReader<WideEncoding, WideEncoding> reader;
        const rapidjson::ParseResult result = reader.Parse<c_flags>(stream, handler);
        // The offset counts wide characters of the decoded text, not bytes of the input, so the
        // two differ after non-ASCII characters.
        if (result.IsError())
            ESS_THROW(ESS::Exception, ESS::ToWide(fmt::format("JSON parse error at offset {}: {}", result.Offset(),
                                                              rapidjson::GetParseError_En(result.Code()))));

        const std::map<std::wstring, std::wstring>& members = handler.Members();
        // Looks names up by number because the map sorts "arg10" before "arg2". The first gap ends
        // the list: with arg0, arg1 and arg3 present, two arguments result. Members with other
        // names are ignored.
        for (std::size_t i = 0;; ++i)
        {
            const auto it = members.find(ArgName(i));
            if (it == members.end())
                break;
            push_back(UnicodeToLocaleString(it->second));
        }
    }

    // A list of "a" and "b c" becomes {"arg0":"a","arg1":"b c"}; an empty list becomes {}, which
    // reads back as an empty list.
    ByteArray ArgStringList::Serialize() const
    {
        WideBuffer buffer;
        WideWriter writer(buffer);
        writer.StartObject();
        for (std::size_t i = 0; i < size(); ++i)
        {
            const std::wstring name = ArgName(i);
            const std::wstring value = LocaleStringToUnicode((*this)[i]);
            writer.Key(name.c_str(), JsonLength(name));
            writer.String(value.c_str(), JsonLength(value));
        }
        writer.EndObject();

        return ByteArray(WstringToUtf8(BufferText(buffer)));
    }

    // The result is wide text, converted from the locale-encoded elements, with order and count
    // unchanged.
    std::vector<std::wstring> ArgStringList::ToLocale() const
    {
        std::vector<std::wstring> result;
        result.reserve(size());
        for (const std::string& arg : *this)
            result.push_back(LocaleStringToUnicode(arg));
        return result;
    }

    // Compares only the start of the argument, so "-psn_0_12345" matches whatever follows the
    // prefix. The platform is not checked here; the argv constructor does that.
    bool ArgStringList::FilterSpecialArg(const std::string& arg)
    {
        return StartedWithNoCase(arg, "-psn_") || StartedWithNoCase(arg, "-qmljsdebugger");
    }
}
