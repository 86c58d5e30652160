#pragma once

// Takes std::wcout over while it lives, for a test to read the lines that
// code under test writes to the wide standard output, from any thread. A line
// counts once its end was written and the stream flushed, as a reader of the
// process's output would see it. Non-ASCII characters read as '?'.
//
// Threads: make and destroy it while nothing else writes to std::wcout (the
// swap of the buffer is not guarded); in between, writers on any thread and
// one reading test thread. Every wait gives up after 30 s, which only turns a
// hang into a failure.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

namespace TestSupport
{
    class WideOutCapture : public std::wstreambuf
    {
    public:
        WideOutCapture() { m_previous = std::wcout.rdbuf(this); }
        ~WideOutCapture() override { std::wcout.rdbuf(m_previous); }
        WideOutCapture(const WideOutCapture&) = delete;
        WideOutCapture& operator=(const WideOutCapture&) = delete;

        // False when fewer than count lines came within the safety limit.
        bool WaitLines(std::size_t count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, std::chrono::seconds(30), [&]() { return m_lines.size() >= count; });
        }

        std::vector<std::string> Lines()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_lines;
        }

    protected:
        // Unbuffered: every character reaches one of these two.
        int_type overflow(int_type c) override
        {
            if (traits_type::eq_int_type(c, traits_type::eof()))
                return traits_type::not_eof(c);
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_unflushed.push_back(traits_type::to_char_type(c));
            return c;
        }

        std::streamsize xsputn(const char_type* s, std::streamsize n) override
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_unflushed.append(s, static_cast<std::size_t>(n));
            return n;
        }

        int sync() override
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                for (std::size_t end = m_unflushed.find(L'\n'); end != std::wstring::npos;
                     end = m_unflushed.find(L'\n'))
                {
                    std::string line;
                    for (std::size_t i = 0; i < end; ++i)
                    {
                        const auto c = static_cast<unsigned long>(m_unflushed[i]);
                        line.push_back(c < 0x80 ? static_cast<char>(c) : '?');
                    }
                    m_lines.push_back(line);
                    m_unflushed.erase(0, end + 1);
                }
            }
            m_changed.notify_all();
            return 0;
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed; // bound to m_mutex
        std::wstring m_unflushed;          // guarded by m_mutex
        std::vector<std::string> m_lines;  // guarded by m_mutex
        std::wstreambuf* m_previous = nullptr;
    };
}
