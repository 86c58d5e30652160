/*
 * Lays out the text of one dump and prints finished texts on std::wcout. Context appends brackets
 * and values to one string in call order, so each ScopeBegin needs its ScopeEnd; the indent level
 * changes in the several-lines layout only. The Conv functions turn strings and doubles into the
 * wide text that ValueAdd takes.
 */
#include "Utils/Text/PfrToString.h"

#include <iostream>

#include "ESS/Assert.h"
#include "Utils/Text/StringConv.h"

namespace Utils
{
    FmtCout g_fmtCout;

    void FmtCout::Output(const std::string& text)
    {
        static_cast<FmtOutput*>(this)->Output(LocaleStringToUnicode(text));
    }

    void FmtCout::Output(const std::wstring& text)
    {
        std::wcout << text << std::endl;
    }

    namespace Pfr
    {
        Context::Context(const Options& options) : m_options(options), m_indentLevel(0)
        {
        }

        void Context::ScopeBegin(wchar_t bracket)
        {
            // Written before the level rises, so the bracket stands at the outer level. On one
            // line the level stays 0 and the indent is empty.
            m_text += Indent();
            m_text += bracket;
            if (SeveralLines())
            {
                m_text += L'\n';
                ++m_indentLevel;
            }
            else
            {
                m_text += L' ';
            }
        }

        void Context::ScopeEnd(wchar_t bracket, bool last)
        {
            if (SeveralLines())
            {
                // The level is unsigned, so going below 0 would wrap and ask Indent for a gigantic
                // string.
                ESS_ASSERT(m_indentLevel > 0);
                --m_indentLevel;
            }
            else
            {
                m_text += L' ';
            }
            // Follows the decrement, so the closing bracket lines up with its opening one.
            m_text += Indent();
            m_text += bracket;
            if (!last)
                m_text += L", ";
            if (SeveralLines())
                m_text += L'\n';
        }

        void Context::ValueAdd(const std::wstring& value, bool last)
        {
            m_text += Indent();
            m_text += value;
            if (!last)
                m_text += L", ";
            if (SeveralLines())
                m_text += L'\n';
        }

        namespace details
        {
            std::wstring Conv(const std::string& value, const Options& options)
            {
                return Conv(LocaleStringToUnicode(value), options);
            }

            std::wstring Conv(const std::wstring& value, const Options&)
            {
                return L'\'' + value + L'\'';
            }

            // A format of ":.1f" becomes "{:.1f}" and turns 3.14159 into "3.1". It is known only
            // at run time, hence fmt::runtime.
            template <> std::wstring Conv<double>(const double& value, const Options& options)
            {
                if (options.m_doubleFormat.empty())
                    return LexicalCast<std::wstring>(value);
                // A spec the library rejects throws fmt::format_error to the caller.
                return fmt::format(fmt::runtime(L"{" + options.m_doubleFormat + L"}"), value);
            }
        } // namespace details
    }     // namespace Pfr
} // namespace Utils
