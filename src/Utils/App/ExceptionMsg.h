#pragma once

// A plain std::exception carrying a narrow text, for code that must throw
// without the typed exception path (no stack trace, no hooks).

#include <exception>
#include <string>

namespace Utils
{
    class ExceptionMsg : public std::exception
    {
    public:
        explicit ExceptionMsg(const std::string& msg) : m_msg(msg) {}
        const char* what() const noexcept override { return m_msg.c_str(); }

    private:
        std::string m_msg;
    };
}
