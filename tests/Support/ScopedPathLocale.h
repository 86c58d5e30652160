#pragma once

#include <locale>

#include <boost/filesystem/path.hpp>

// Gives boost::filesystem's own path conversions the "C" locale for the
// scope, as in a process started without LANG (every character outside ASCII
// fails there), and puts the previous locale back.
class ScopedCPathLocale
{
public:
    ScopedCPathLocale() : m_saved(boost::filesystem::path::imbue(std::locale::classic())) {}

    ~ScopedCPathLocale() { boost::filesystem::path::imbue(m_saved); }

    ScopedCPathLocale(const ScopedCPathLocale&) = delete;
    ScopedCPathLocale& operator=(const ScopedCPathLocale&) = delete;

private:
    const std::locale m_saved;
};
