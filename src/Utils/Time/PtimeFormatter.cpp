/*
 * Renders a ptime as text by giving a string stream a locale that carries a boost time facet.
 * PtimeFormatter builds its three locales once, at construction, and FormatTime joins separate
 * writes made with them, whereas PosixDtFormat builds a locale on each call. Both end in
 * WriteWith, which has a stream of its own, so std::cout and std::wcout only lend their locale.
 */
#include "Utils/Time/PtimeFormatter.h"

#include <iostream>
#include <sstream>

#include <boost/date_time/posix_time/posix_time_io.hpp>

namespace Utils
{
    namespace
    {
        const std::size_t c_shownFracDigits = 3;

        // The locale takes ownership of the facet.
        template <class TChar>
        std::locale WithTimeFacet(const std::locale& base, const std::basic_string<TChar>& pattern)
        {
            using Facet = boost::date_time::time_facet<boost::posix_time::ptime, TChar>;
            return std::locale(base, new Facet(pattern.c_str()));
        }

        template <class TChar>
        std::basic_string<TChar> WriteWith(const std::locale& format, const boost::posix_time::ptime& t)
        {
            std::basic_ostringstream<TChar> out;
            // The locale has to be in place before the write, since operator<< takes the pattern
            // from the stream's facet.
            out.imbue(format);
            out << t;
            return out.str();
        }
    }

    template <>
    std::locale GetLocale<char>()
    {
        return std::cout.getloc();
    }

    template <>
    std::locale GetLocale<wchar_t>()
    {
        return std::wcout.getloc();
    }

    PtimeFormatter::PtimeFormatter(bool timeOnly, int fractionDigits)
        : m_fractionDigits(fractionDigits),
          m_mainFormat(WithTimeFacet<wchar_t>(GetLocale<wchar_t>(),
                                              timeOnly ? L"%H:%M:%S" : L"%Y-%m-%d %H:%M:%S")),
          m_secondFormat(WithTimeFacet<wchar_t>(GetLocale<wchar_t>(), timeOnly ? L"%m/%d" : L"%m/%d/%Y")),
          m_fracFormat(WithTimeFacet<wchar_t>(GetLocale<wchar_t>(), L"%f"))
    {
    }

    std::wstring PtimeFormatter::FormatTime(const boost::posix_time::ptime& t) const
    {
        std::wstring text = WriteWith<wchar_t>(m_mainFormat, t);
        const std::wstring frac = GetFracSec(t);
        if (!frac.empty())
        {
            text += L'.';
            // A fraction of "123987" is cut to "123", where rounding would give "124".
            text += frac.substr(0, c_shownFracDigits);
        }
        text += L' ';
        text += WriteWith<wchar_t>(m_secondFormat, t);
        return text;
    }

    std::wstring PtimeFormatter::GetFracSec(const boost::posix_time::ptime& t) const
    {
        return WriteWith<wchar_t>(m_fracFormat, t);
    }

    template <class TString>
    TString PosixDtFormat(const TString& format, const boost::posix_time::ptime& t)
    {
        using TChar = typename TString::value_type;
        return WriteWith<TChar>(WithTimeFacet<TChar>(GetLocale<TChar>(), format), t);
    }

    // The template's body is in this source file, so callers can link only against these two
    // instances; a further string type needs its own line here.
    template std::string PosixDtFormat<std::string>(const std::string&, const boost::posix_time::ptime&);
    template std::wstring PosixDtFormat<std::wstring>(const std::wstring&, const boost::posix_time::ptime&);
}
