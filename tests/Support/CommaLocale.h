#pragma once

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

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

// Skips the calling test when no comma locale is installed, or fails it where
// the run must not pass without it (SONVALE_REQUIRE_COMMA_LOCALE=1, which CI
// sets once it has made the locale).
#define SONVALE_NEED_COMMA_LOCALE(locale)                                                                           \
    do                                                                                                             \
    {                                                                                                              \
        if ((locale).Name().empty())                                                                               \
        {                                                                                                          \
            const char* const required = std::getenv("SONVALE_REQUIRE_COMMA_LOCALE");                              \
            if (required != nullptr && std::strcmp(required, "1") == 0)                                            \
                FAIL() << "no locale with a decimal comma loads, and this run requires one";                       \
            GTEST_SKIP() << "no locale with a decimal comma is installed";                                         \
        }                                                                                                          \
    } while (false)
