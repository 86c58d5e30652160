#pragma once

// An environment variable of the test process set (or unset, for a null
// value) for the object's life; the old value, or its absence, comes back
// when it goes. The environment is not guarded: make and destroy it while no
// other thread of the process reads or writes the environment.

#include <stdlib.h>

#include <optional>
#include <string>

class ScopedEnvVar
{
public:
    ScopedEnvVar(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = ::getenv(name))
            m_saved = old;
        Set(value);
    }

    ScopedEnvVar(const char* name, const std::string& value) : ScopedEnvVar(name, value.c_str()) {}

    ~ScopedEnvVar() { Set(m_saved ? m_saved->c_str() : nullptr); }

    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
    void Set(const char* value)
    {
        if (value != nullptr)
            ::setenv(m_name.c_str(), value, 1);
        else
            ::unsetenv(m_name.c_str());
    }

    std::string m_name;
    std::optional<std::string> m_saved;
};
