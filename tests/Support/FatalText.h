#pragma once

#include <mutex>
#include <string>
#include <vector>

// How a fatal report shows its message: on a line of its own between markers.
// Use with testing::HasSubstr.
inline std::string FatalMessage(const std::string& condition)
{
    return ">>>\n" + condition + "\n<<<";
}

// The same as a death-test regex.
inline std::string FatalText(const std::string& condition)
{
    std::string escaped;
    for (char c : condition)
    {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            escaped += '\\';
        escaped += c;
    }
    return FatalMessage(escaped);
}

// Records events from several threads, in arrival order.
class ThreadSafeLog
{
public:
    void Add(const std::string& s)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(s);
    }
    std::vector<std::string> Items()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_items; // guarded by m_mutex
};
