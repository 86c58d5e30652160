#pragma once

#include <clocale>
#include <string>

// Sets the C library's character classes (LC_CTYPE) for the scope and puts
// the previous ones back. Ok() is false when the locale is not installed.
class ScopedCtype
{
public:
    explicit ScopedCtype(const char* name)
        : m_saved(std::setlocale(LC_CTYPE, nullptr)), m_ok(std::setlocale(LC_CTYPE, name) != nullptr)
    {
    }

    ~ScopedCtype() { std::setlocale(LC_CTYPE, m_saved.c_str()); }

    ScopedCtype(const ScopedCtype&) = delete;
    ScopedCtype& operator=(const ScopedCtype&) = delete;

    bool Ok() const { return m_ok; }

private:
    std::string m_saved;
    bool m_ok;
};
