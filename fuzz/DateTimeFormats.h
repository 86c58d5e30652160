#pragma once

// The formats DateTimeFuzz reads by index (its input's second byte), shared
// with its seed writer. Each writes text that reads back as the same value:
// no digits in literal text, AM/PM after the hour, never empty text.

#include <cstddef>
#include <string>

namespace DateTimeFuzzFormats
{
    const char* const c_time[] = {
        "HH:mm:ss.zzz", "h:mm AP",  "hh:mm ap", "H:m:s.z", "h:mm:ss.zzz AP", "'at' HH:mm:ss.zzz ap",
        "h-m-s",        "hh.mm ap", "hh:mm",    "h:m",     "H:mm AP",
    };
    const char* const c_date[] = {
        "dd.MM.yyyy", "d.M.yyyy", "yyyy-MM-dd", "d/M/yy", "M", "'on' d", "'day' d/M/yyyy", "dd MM yy",
    };

    // The index of format in table, or N when it is not there.
    template <std::size_t N> std::size_t IndexOf(const char* const (&table)[N], const std::string& format)
    {
        for (std::size_t i = 0; i < N; ++i)
        {
            if (format == table[i])
                return i;
        }
        return N;
    }
} // namespace DateTimeFuzzFormats
