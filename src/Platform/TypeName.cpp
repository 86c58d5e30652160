/*
 * Turns return addresses and mangled type names into readable text. A capture stores raw addresses
 * only; the symbol lines are fetched and demangled when its text is asked for, and the stack trace
 * functions do both steps at once. Type names go through a small parser of length-prefixed
 * components rather than the full demangler, and the enumeration helper writes the same nested
 * form that this parser reads.
 */
#include "Platform/TypeName.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>
#include <execinfo.h>

#include <QRegularExpression>
#include <QString>

namespace Platform
{
    IStackTraceHook* g_pStackTraceHook = nullptr;

    namespace
    {
        // libc++'s spelling, kept so names taken from its builds read the same.
        const char* const c_libcxxStringName = "NSt3__112basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEEE";

        bool WholeNameShortcut(const std::string& s, std::string& result)
        {
            if (s == "i")
                result = "int";
            else if (s == "b")
                result = "bool";
            else if (s == c_libcxxStringName || s == typeid(std::string).name())
                result = "std::string";
            else
                return false;
            return true;
        }

        struct FreeDeleter
        {
            void operator()(void* p) const { std::free(p); }
        };
    }

    namespace detail
    {
        int backtrace(void** frames, int maximum)
        {
            // The leading :: selects the C library's function; without it this wrapper would call
            // itself.
            return ::backtrace(frames, maximum);
        }

        char** backtraceSymbols(void* const* frames, int count)
        {
            return ::backtrace_symbols(frames, count);
        }

        std::string demangle(const char* line)
        {
            // Matches lines made of index, module, address, symbol, "+" and offset: "3 app 0x1f
            // main + 42" yields "main". A line of another shape is tried whole and comes back
            // unchanged if it is not a mangled name.
            static const QRegularExpression c_symbolLine(QStringLiteral("^\\d+.+\\w+\\s+\\w+\\s(.+)\\s+\\+\\s+\\d+$"));
            const QRegularExpressionMatch match = c_symbolLine.match(QString::fromLocal8Bit(line));
            const std::string candidate = match.hasMatch() ? match.captured(1).toLocal8Bit().toStdString() : line;

            std::size_t length = 1024;
            // __cxa_demangle may grow the buffer with realloc, so it must come from malloc. On
            // failure it returns null and the buffer remains owned here.
            std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(length)));
            int status = -1;
            char* out = abi::__cxa_demangle(candidate.c_str(), buffer.get(), &length, &status);
            if (out != nullptr)
            {
                (void)buffer.release(); // __cxa_demangle may have reallocated it
                buffer.reset(out);
            }
            if (status == 0 && out != nullptr)
                return std::string(out);
            return candidate;
        }
    }

    StackFrames StackFrames::Capture()
    {
        StackFrames frames;
        const int count = detail::backtrace(frames.m_frames, c_maxFrames);
        // A count of zero or less leaves an empty capture, for which ToString asks for no symbols.
        frames.m_count = count > 0 ? count : 0;
        return frames;
    }

    std::string StackFrames::ToString() const
    {
        if (m_count == 0)
            return std::string();
        // backtrace_symbols puts the pointers and their strings in one block, so a single free
        // releases everything, and only after the loop has read the lines.
        std::unique_ptr<char*, FreeDeleter> lines(detail::backtraceSymbols(m_frames, m_count));
        if (!lines)
            return std::string();
        std::string text;
        for (int i = 0; i < m_count; ++i)
        {
            text += std::to_string(i);
            text += ' ';
            text += detail::demangle(lines.get()[i]);
            text += '\n';
        }
        return text;
    }

    void GetStackTrace(std::string& out)
    {
        out = StackFrames::Capture().ToString();
    }

    std::string GetStackTrace()
    {
        return StackFrames::Capture().ToString();
    }

    std::string FormatTypeidName(const char* mangled)
    {
        // Building a std::string from null is undefined, so null is treated as an empty name,
        // which yields an empty result.
        std::string s(mangled != nullptr ? mangled : "");
        std::string result;
        if (WholeNameShortcut(s, result))
            return result;

        bool pointer = false;
        if (!s.empty() && s.front() == 'P')
        {
            s.erase(0, 1);
            pointer = true;
        }
        // Removes the N and E around a nested name. "PN3ESS9ExceptionE" has lost its P above and
        // becomes "3ESS9Exception"; the loop then collects "ESS" and "ESS::Exception", and the
        // final step adds "*".
        if (s.size() >= 2 && s.front() == 'N' && s.back() == 'E')
            s = s.substr(1, s.size() - 2);

        std::string acc;
        for (;;)
        {
            std::size_t digits = 0;
            while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9')
                ++digits;

            std::string component;
            if (digits > 0)
            {
                std::uint64_t n = 0;
                for (std::size_t i = 0; i < digits; ++i)
                {
                    const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
                    // Stops at the maximum instead of wrapping round; once there, further digits
                    // keep it there.
                    n = (n > (UINT64_MAX - d) / 10) ? UINT64_MAX : n * 10 + d;
                }
                const std::size_t rest = s.size() - digits;
                // A length beyond the text is cut to what is left: "99ab" gives the component
                // "ab".
                const std::size_t take = n < rest ? static_cast<std::size_t>(n) : rest;
                component = s.substr(digits, take);
                s = s.substr(digits + take);
            }

            // Nothing has been collected and no component starts here, so this is not a
            // length-prefixed name: a known spelling is translated, and other text is returned as
            // it stands, "d" as "d".
            if (component.empty() && acc.empty())
            {
                if (WholeNameShortcut(s, result))
                    return result;
                return s;
            }
            // The first piece without a length ends the name and the rest is dropped: "3FooIiE"
            // gives "Foo". Since every other round consumes at least one character, the loop ends.
            if (component.empty())
                break;
            if (!acc.empty())
                acc += "::";
            acc += component;
        }
        if (pointer)
            acc += "*";
        return acc;
    }

    std::string MakeEnumTypeid(const std::string& namespacePath, const std::string& name)
    {
        std::string result = "N";
        std::size_t pos = 0;
        // pos may equal the size, where substr is still valid and gives an empty part. The last
        // part sets pos to size + 2, which ends the loop. Empty parts are skipped, so an empty
        // path with "Color" gives "N5ColorE".
        while (pos <= namespacePath.size())
        {
            std::size_t next = namespacePath.find("::", pos);
            if (next == std::string::npos)
                next = namespacePath.size();
            const std::string part = namespacePath.substr(pos, next - pos);
            if (!part.empty())
                result += std::to_string(part.size()) + part;
            pos = next + 2;
        }
        result += std::to_string(name.size()) + name + "E";
        return result;
    }
}
