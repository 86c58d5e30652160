#pragma once

// The one checked conversion between a value and its text (narrow or wide):
// text to bool, the integer types and double, those values back to text, and
// text to text. boost::lexical_cast does the work (Utils::BoolFromStr for text
// to bool); a failure becomes BadLexicalCast, raised through the exception
// hooks, and only then is the caller's default returned when one was given.
//
// Stateless; any thread. Nothing here is fatal.
//
//     const int port = LexicalCast<int>(text);                // throws BadLexicalCast
//     const bool on = LexicalCast<bool>(text, boost::optional<bool>(false));

#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/any.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>

#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "Utils/Text/BoolFromStr.h"
#include "Utils/Text/StringConv.h"

class BadLexicalCast : public ESS::Exception
{
public:
    using ESS::Exception::Exception;
};

namespace LexCastHelpers
{
    // One wide character per byte, its code the byte's unsigned value: the
    // message shows the bytes as they are, whatever their encoding.
    inline std::wstring ToWStr(const std::string& text)
    {
        return Utils::WidenBytes(text);
    }

    inline std::wstring ToWStr(const std::wstring& text)
    {
        return text;
    }

    template <class T>
    std::wstring ValToStr(const T& value)
    {
        std::wostringstream stream;
        stream << value;
        return stream.str();
    }

    inline std::wstring MakeMsg(const std::string& reason, const std::wstring& value, const std::string& srcTypeName,
                                const std::string& dstTypeName)
    {
        // Appended into one allocation, not formatted: fmt copies wide
        // arguments a character at a time, and a parser may fail a
        // conversion per element of its input.
        std::wstring msg;
        msg.reserve(40 + srcTypeName.size() + dstTypeName.size() + value.size() + reason.size());
        msg += L"Can't cast '";
        msg += ToWStr(srcTypeName);
        msg += L"' -> '";
        msg += ToWStr(dstTypeName);
        msg += L"', value '";
        msg += value;
        msg += L"': ";
        msg += ToWStr(reason);
        return msg;
    }

    namespace details
    {
        inline std::wstring ValueText(const std::string& value)
        {
            return ToWStr(value);
        }

        inline std::wstring ValueText(const char* value)
        {
            return ToWStr(std::string(value));
        }

        template <class T>
        std::wstring ValueText(const T& value)
        {
            return ValToStr(value);
        }
    }

    template <class TDst, class TSrc>
    std::wstring Msg(const std::string& reason, const TSrc& value)
    {
        return MakeMsg(reason, details::ValueText(value), typeid(TSrc).name(), typeid(TDst).name());
    }

    // Each conversion below tells a failure by its result, never by boost's
    // exception: a parser may fail one per element of its input, and the
    // raise of BadLexicalCast is the one throw such a failure costs.
    template <class TDst, class TSrc>
    struct BoostCast
    {
        static bool Cast(const TSrc& value, TDst& out)
        {
            return boost::conversion::try_lexical_convert(value, out);
        }
    };

    // boost formats floating point with printf, which follows the C numeric
    // locale (a host may set a comma locale): write it in the classic locale
    // with the same precision instead.
    template <class TText, class TFloat>
    struct ClassicFloatCast
    {
        static bool Cast(TFloat value, TText& out)
        {
            std::basic_ostringstream<typename TText::value_type> stream;
            stream.imbue(std::locale::classic());
            stream.precision(std::numeric_limits<TFloat>::max_digits10);
            stream << value;
            out = stream.str();
            return true;
        }
    };

    template <>
    struct BoostCast<std::string, double> : ClassicFloatCast<std::string, double>
    {
    };
    template <>
    struct BoostCast<std::wstring, double> : ClassicFloatCast<std::wstring, double>
    {
    };
    template <>
    struct BoostCast<std::string, float> : ClassicFloatCast<std::string, float>
    {
    };
    template <>
    struct BoostCast<std::wstring, float> : ClassicFloatCast<std::wstring, float>
    {
    };

    // Narrow or wide text, as a string object or a terminated array.
    template <class T>
    struct IsText
    {
        using D = std::remove_cv_t<std::decay_t<T>>;
        static constexpr bool value = std::is_same<D, std::string>::value || std::is_same<D, std::wstring>::value ||
                                      std::is_same<D, const char*>::value || std::is_same<D, char*>::value ||
                                      std::is_same<D, const wchar_t*>::value || std::is_same<D, wchar_t*>::value;
    };

    // boost reads a 16-bit integer with int products that overflow (undefined
    // behaviour) on some texts that fail anyway ("1 12345"): read an int,
    // which boost computes in unsigned arithmetic, and narrow it as boost
    // would, a "-" on an unsigned type negating modulo 2^16.
    template <class TDst, class TSrc>
    bool ShortFromText(const TSrc& value, TDst& out)
    {
        int wide = 0;
        if (!boost::conversion::try_lexical_convert(value, wide))
            return false;
        const int low = std::is_signed<TDst>::value ? std::numeric_limits<TDst>::min()
                                                    : -static_cast<int>(std::numeric_limits<TDst>::max());
        if (wide < low || wide > static_cast<int>(std::numeric_limits<TDst>::max()))
            return false;
        out = static_cast<TDst>(wide);
        return true;
    }

    template <class TSrc>
    bool BoolFromText(const TSrc& value, bool& out)
    {
        using D = std::remove_cv_t<std::decay_t<TSrc>>;
        using Text = std::conditional_t<std::is_same<D, std::wstring>::value || std::is_same<D, const wchar_t*>::value ||
                                            std::is_same<D, wchar_t*>::value,
                                        std::wstring, std::string>;
        const boost::optional<bool> res = Utils::BoolFromStr(Text(value));
        if (!res)
            return false;
        out = *res;
        return true;
    }
}

template <class TDst, class TSrc>
TDst LexicalCastImpl(const TSrc& value)
{
    TDst result{};
    bool done = false;
    if constexpr (std::is_same<TDst, bool>::value && LexCastHelpers::IsText<TSrc>::value)
        done = LexCastHelpers::BoolFromText(value, result);
    else if constexpr ((std::is_same<TDst, short>::value || std::is_same<TDst, unsigned short>::value) &&
                       LexCastHelpers::IsText<TSrc>::value)
        done = LexCastHelpers::ShortFromText(value, result);
    else
        done = LexCastHelpers::BoostCast<TDst, TSrc>::Cast(value, result);
    if (!done)
    {
        // boost's own reason, as its exception would have given it.
        ESS::DoExceptionPayload<BadLexicalCast>(
            ESS_LOCATION, LexCastHelpers::Msg<TDst, TSrc>(boost::bad_lexical_cast().what(), value), boost::any());
    }
    return result;
}

// A failure passes through the exception hooks even when the default is then returned.
template <class TDst, class TSrc>
TDst LexicalCast(const TSrc& value, const boost::optional<TDst>& defaultValue = boost::optional<TDst>())
{
    if (!defaultValue)
        return LexicalCastImpl<TDst, TSrc>(value);
    try
    {
        return LexicalCastImpl<TDst, TSrc>(value);
    }
    catch (const BadLexicalCast&)
    {
        return *defaultValue;
    }
}
