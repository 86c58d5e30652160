#pragma once

// A plain record as one wide text, for diagnostics and self-tests: fields in
// declaration order without names, records in "{ }", vectors in "[ ]",
// strings in single quotes (nothing escaped), numbers in decimal, floating
// point values in full precision or in a format of the formatting library,
// enumerations by name.
//
// A record takes part through a visitor written next to it, found by
// argument-dependent lookup, that hands every field in declaration order to
// one call:
//
//     struct Point { int m_x; int m_y; };
//     template <class F> void PfrVisit(const Point& p, F&& f) { f(p.m_x, p.m_y); }
//
// and an enumeration through its name table, found the same way (null for a
// value without a name):
//
//     enum class Mode { Relative, Absolute };
//     inline const char* PfrEnumName(Mode m) { ... }
//
//     Utils::Pfr::ToString(Point{1, 2}, Utils::Pfr::Options{0, L""});   // "{ 1, 2 }" on std::wcout
//
// Errors are the callers': an enumeration value without a name throws
// BadLexicalCast, a floating-point format that the formatting library
// rejects throws fmt::format_error. In the several-lines layout a scope
// closed more often than opened is fatal ("m_indentLevel > 0").
//
// Threads: a Context belongs to the one dump that builds it. g_fmtCout
// writes to std::wcout without a lock; texts from several threads may
// interleave.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <fmt/xchar.h>

#include "ESS/Raise.h"
#include "Utils/Text/LexicalCastV2.h"

namespace Utils
{
    // Where a finished text goes.
    class FmtOutput
    {
    public:
        virtual void Output(const std::string& text) = 0;
        virtual void Output(const std::wstring& text) = 0;
        virtual ~FmtOutput() = default;
    };

    // std::wcout, one line per text; narrow texts are converted from the
    // locale's encoding, so both kinds end on the same stream.
    class FmtCout : public FmtOutput
    {
    public:
        void Output(const std::string& text) override;
        void Output(const std::wstring& text) override;
    };

    extern FmtCout g_fmtCout;

    namespace Pfr
    {
        struct Options
        {
            // 1: several lines, indented by four blanks a level; else one line.
            std::int32_t m_layout;
            // What stands between the braces of a "{}" placeholder, e.g. ":.1f";
            // empty: full precision.
            std::wstring m_doubleFormat;
        };

        // The text of one dump, built scope by scope.
        class Context
        {
        public:
            explicit Context(const Options& options);

            void ScopeBegin(wchar_t bracket);
            // last: the scope is the final item of the enclosing one.
            void ScopeEnd(wchar_t bracket, bool last);
            void ValueAdd(const std::wstring& value, bool last);

            const Options& GetOptions() const { return m_options; }
            const std::wstring& Text() const { return m_text; }

        private:
            bool SeveralLines() const { return m_options.m_layout == 1; }
            std::wstring Indent() const { return std::wstring(m_indentLevel * 4, L' '); }

            const Options m_options;
            std::wstring m_text;
            std::size_t m_indentLevel;
        };

        namespace details
        {
            // Quoted; narrow text is converted from the locale's encoding.
            std::wstring Conv(const std::string& value, const Options& options);
            std::wstring Conv(const std::wstring& value, const Options& options);

            template <class T> std::wstring Conv(const T& value, const Options& options);

            template <> std::wstring Conv<double>(const double& value, const Options& options);

            template <class T> void ToStringImpl(Context& context, const T& value, bool last)
            {
                context.ValueAdd(LexicalCast<std::wstring>(value), last);
            }

            struct AnyFields
            {
                template <class... TFields> void operator()(const TFields&...) const {}
            };

            template <class T, class = void> struct IsRecord : std::false_type
            {
            };

            template <class T>
            struct IsRecord<T, std::void_t<decltype(PfrVisit(std::declval<const T&>(), AnyFields()))>> : std::true_type
            {
            };

            template <class T> std::wstring EnumText(T value)
            {
                const char* pName = PfrEnumName(value);
                if (pName == nullptr)
                {
                    const auto raw = static_cast<std::underlying_type_t<T>>(value);
                    ESS::DoExceptionPayload<BadLexicalCast>(
                        ESS_LOCATION,
                        LexCastHelpers::MakeMsg("no name for the value", LexCastHelpers::ValToStr(+raw),
                                                typeid(T).name(), typeid(std::wstring).name()),
                        boost::any());
                }
                return LexCastHelpers::ToWStr(std::string(pName));
            }

            template <class T> void Write(Context& context, const T& value, bool last);

            template <class T> void Write(Context& context, const std::vector<T>& values, bool last)
            {
                context.ScopeBegin(L'[');
                for (std::size_t i = 0; i < values.size(); ++i)
                    Write(context, values[i], i + 1 == values.size());
                context.ScopeEnd(L']', last);
            }

            template <class T> void Write(Context& context, const T& value, bool last)
            {
                if constexpr (IsRecord<T>::value)
                {
                    context.ScopeBegin(L'{');
                    PfrVisit(value,
                             [&context](const auto&... fields)
                             {
                                 const std::size_t count = sizeof...(fields);
                                 [[maybe_unused]] std::size_t index = 0;
                                 (Write(context, fields, ++index == count), ...);
                             });
                    context.ScopeEnd(L'}', last);
                }
                else if constexpr (std::is_same<T, std::string>::value || std::is_same<T, std::wstring>::value)
                {
                    context.ValueAdd(Conv(value, context.GetOptions()), last);
                }
                else if constexpr (std::is_floating_point<T>::value)
                {
                    context.ValueAdd(Conv<double>(value, context.GetOptions()), last);
                }
                else if constexpr (std::is_enum<T>::value)
                {
                    context.ValueAdd(EnumText(value), last);
                }
                else
                {
                    static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value,
                                  "a field is a record, a vector, a string, a number or an enumeration");
                    ToStringImpl(context, value, last);
                }
            }
        } // namespace details

        // The text of a record.
        template <class T> std::wstring ToText(const T& record, const Options& options)
        {
            Context context(options);
            details::Write(context, record, true);
            return context.Text();
        }

        // The text of a record handed to out's wide Output.
        template <class T> void ToString(const T& record, const Options& options, FmtOutput& out = g_fmtCout)
        {
            out.Output(ToText(record, options));
        }
    } // namespace Pfr
} // namespace Utils
