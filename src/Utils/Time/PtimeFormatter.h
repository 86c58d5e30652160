#pragma once

// Date-time text forms built on boost's date-time facets.
//
// PtimeFormatter is the time stamp of the fallback debug log and of the log
// formatters: the main pattern with milliseconds, a blank, then the date again
// in the second pattern:
//     false (date and time): "2024-03-05 14:22:01.123 03/05/2024"
//     true (time only):      "14:22:01.123 03/05"
// The fraction is cut to three characters (never rounded), whatever the
// fraction digits given at construction.
//
// PosixDtFormat writes a time with any facet pattern ("%y%m%d-%H%M%S", ...)
// on the locale of the standard output stream of the same character width.
//
// Threads: a PtimeFormatter is a plain value without a lock, used by one owner
// at a time; the free functions may be called from any thread. Nothing here
// is fatal.

#include <locale>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Utils
{
    // The locale of std::cout (char) or std::wcout (wchar_t) at the time of the call.
    template <class TChar>
    std::locale GetLocale();

    template <>
    std::locale GetLocale<char>();
    template <>
    std::locale GetLocale<wchar_t>();

    class PtimeFormatter
    {
    public:
        // The patterns are set on std::wcout's locale as it is now.
        PtimeFormatter(bool timeOnly, int fractionDigits);

        std::wstring FormatTime(const boost::posix_time::ptime& t) const;
        // The fraction of the second as "%f": six digits.
        std::wstring GetFracSec(const boost::posix_time::ptime& t) const;

    private:
        // Kept as given; the fraction is always written with six digits.
        [[maybe_unused]] int m_fractionDigits;
        std::locale m_mainFormat;
        std::locale m_secondFormat;
        std::locale m_fracFormat;
    };

    // Instances: std::string and std::wstring.
    template <class TString>
    TString PosixDtFormat(const TString& format, const boost::posix_time::ptime& t);
}
