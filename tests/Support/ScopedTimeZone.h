#pragma once

// The process's time zone set through TZ for a test; the previous TZ (or its
// absence) comes back when the object goes. POSIX zone strings ("UTC0",
// "IST-5:30", "EST5EDT,M3.2.0,M11.1.0") need no time-zone database.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

class ScopedTimeZone
{
public:
    ScopedTimeZone()
    {
        if (const char* old = ::getenv("TZ"))
            m_saved = old;
    }

    explicit ScopedTimeZone(const char* zone) : ScopedTimeZone() { Use(zone); }

    ~ScopedTimeZone()
    {
        if (m_saved)
            ::setenv("TZ", m_saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

    static void Use(const char* zone)
    {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

private:
    std::optional<std::string> m_saved;
};
