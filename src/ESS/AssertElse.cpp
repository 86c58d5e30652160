/*
 * Routes a failed soft check either to the fatal path or to a hook. Each Process overload copies
 * its text or format into a closure and hands it to DoProcess, which runs Implementation inside a
 * try block. Implementation asks the current hook what to do and calls the closure only if the
 * failure text is wanted. Formatting therefore happens late and under that try, so a bad format
 * string ends in HaltOnUnexpected. A check that returns at all returns false.
 */
#include "ESS/AssertElse.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "ESS/ExceptionHooks.h"
#include "Platform/TypeName.h"
#include "Utils/App/ExceptionInfo.h"
#include "Utils/Text/StringConv.h"

namespace ESS
{
    namespace AssertElse
    {
        namespace
        {
            class DefaultHook : public IHook
            {
            public:
                bool EnableAssertions() override { return true; }
                bool NeedInformation(const CppLocation&) override { return false; }
                // Implementation does not get this far with this hook, because EnableAssertions
                // sends it into the fatal branch first.
                void PutInformation(const std::wstring&) override { ESS_HALT("Unimplemented!"); }
            };

            IHook* g_pDefaultHook = new DefaultHook();
            IHook* g_pHook = nullptr; // written once at start-up

            // Runs info(), so a formatting error in the caller's text surfaces here. Expression "a
            // == b" with info "x 3" ends as "...; info 'x 3'".
            std::wstring FailureText(const char* expression, const CppLocation& location, const InfoFn& info)
            {
                return fmt::format(L"Assertion '{}' failed at '{}'; info '{}'", ToStr(expression),
                                   ToStr(location.ToString()), info());
            }

            bool Implementation(const char* expression, const CppLocation& location, const InfoFn& info)
            {
                IHook& hook = GetHook();
                if (hook.EnableAssertions())
                {
                    // The place of the failed check travels only inside the text; the location
                    // argument is ESS_LOCATION, not the caller's location.
                    DoAssert(FailureText(expression, location, info), ESS_LOCATION, true);
                    // Without this, a process that survives DoAssert would fall through to the
                    // reporting path meant for disabled assertions.
                    std::abort();
                }
                // Asked before any text is built, so a refusal costs neither the info() call nor a
                // stack trace.
                if (!hook.NeedInformation(location))
                    return false;
                std::wstring text = FailureText(expression, location, info);
                text += fmt::format(L"; stack:\n{}", ToStr(Platform::GetStackTrace()));
                hook.PutInformation(text);
                return false;
            }

            std::string FormatNarrow(const std::string& format, int value)
            {
                // The format is known only at run time, so a mismatch throws instead of failing to
                // compile: "x {}" with 5 gives "x 5", while "{:s}" with 5 throws.
                return fmt::format(fmt::runtime(format), value);
            }

            std::wstring FormatWide(const std::wstring& format, int value)
            {
                return fmt::format(fmt::runtime(format), value);
            }
        }

        IHook& GetHook()
        {
            if (g_pHook != nullptr)
                return *g_pHook;
            // Null only until this file's dynamic initialisation has run, for example when another
            // file's static constructor makes a check.
            ESS_ASSERT(g_pDefaultHook);
            return *g_pDefaultHook;
        }

        void SetHook(IHook& hook)
        {
            // The literal is always true; it is there to appear in the condition text that
            // ESS_ASSERT reports.
            ESS_ASSERT((g_pHook == 0) && "you can set hook only once");
            // Only the address is kept, so the hook must outlive every later check.
            g_pHook = &hook;
        }

        bool DoProcess(const char* expression, const CppLocation& location, const InfoFn& info)
        {
            try
            {
                // Covers exceptions from the hook and from info() alike, provided they derive from
                // std::exception; others pass through to the caller.
                return Implementation(expression, location, info);
            }
            catch (const std::exception& e)
            {
                HaltOnUnexpected(Utils::ExceptionInfo(e), std::wstring());
            }
        }

        std::wstring ToStr(const std::string& text)
        {
            return Utils::WidenBytes(text);
        }

        bool Process(const char* expression, const CppLocation& location, const char* info)
        {
            // This text is not treated as a format, so braces in it stay as written. It must not
            // be null.
            const std::string text(info);
            return DoProcess(expression, location, [text] { return ToStr(text); });
        }

        bool Process(const char* expression, const CppLocation& location, const std::wstring& info)
        {
            return DoProcess(expression, location, [info] { return info; });
        }

        bool Process(const char* expression, const CppLocation& location, const char* format, int value)
        {
            const std::string f(format);
            return DoProcess(expression, location, [f, value] { return ToStr(FormatNarrow(f, value)); });
        }

        bool Process(const char* expression, const CppLocation& location, const std::string& format, int value)
        {
            return DoProcess(expression, location, [format, value] { return ToStr(FormatNarrow(format, value)); });
        }

        bool Process(const char* expression, const CppLocation& location, const wchar_t* format, int value)
        {
            // Formatted as wide text throughout, without the byte-by-byte widening of the narrow
            // overloads.
            const std::wstring f(format);
            return DoProcess(expression, location, [f, value] { return FormatWide(f, value); });
        }

        bool Process(const char* expression, const CppLocation& location, const std::wstring& format, int value)
        {
            return DoProcess(expression, location, [format, value] { return FormatWide(format, value); });
        }

        bool Process(const char* expression, const CppLocation& location, const char* format, unsigned long first,
                     const unsigned long& second)
        {
            const std::string f(format);
            // Copied so the closure holds a value rather than the caller's reference; "{} of {}"
            // with 3 and 8 gives "3 of 8".
            const unsigned long s = second;
            return DoProcess(expression, location,
                             [f, first, s] { return ToStr(fmt::format(fmt::runtime(f), first, s)); });
        }
    }
}
