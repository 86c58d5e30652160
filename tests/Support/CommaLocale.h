#pragma once

#include <clocale>
#include <cstring>
#include <string>

// Switches the C library's numeric locale to one with a decimal comma for the
// scope, where one is installed (scripts/test.sh builds de_DE.UTF-8 into
// LOCPATH), and puts the previous one back.
class ScopedCommaNumericLocale
{
public:
    ScopedCommaNumericLocale() : m_saved(std::setlocale(LC_NUMERIC, nullptr))
    {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8",
                                 "ru_RU.utf8"})
        {
            if (std::setlocale(LC_NUMERIC, name) != nullptr && std::strcmp(std::localeconv()->decimal_point, ",") == 0)
            {
                m_name = name;
                return;
            }
        }
        std::setlocale(LC_NUMERIC, m_saved.c_str());
    }

    ~ScopedCommaNumericLocale() { std::setlocale(LC_NUMERIC, m_saved.c_str()); }

    ScopedCommaNumericLocale(const ScopedCommaNumericLocale&) = delete;
    ScopedCommaNumericLocale& operator=(const ScopedCommaNumericLocale&) = delete;

    // Empty when no comma locale is installed.
    const std::string& Name() const { return m_name; }

private:
    std::string m_saved;
    std::string m_name;
};
