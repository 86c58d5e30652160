#pragma once

// The waits between tries at building something again that failed: 50, 100,
// 250, 500, 1000, 3000 ms, then 12000 ms for every further try. The first
// tries come soon, for a failure of a moment; a failure that lasts costs a
// try every 12 s. The session-transport adapter waits so before each
// reconnect, the relay before each new try at its segment; a success starts
// the sequence over.
//
// Threads: a plain value, used on its owner's thread.

#include <array>
#include <cstddef>

namespace VdiCommon
{
    class RetryDelays
    {
    public:
        // The wait before the next try; the one after it comes next time.
        int Next()
        {
            const int delayMs = c_delaysMs[m_index];
            if (m_index + 1 < c_delaysMs.size())
                ++m_index;
            return delayMs;
        }

        // After a success: the next failure waits the shortest again.
        void Reset() { m_index = 0; }

    private:
        static constexpr std::array<int, 7> c_delaysMs{50, 100, 250, 500, 1000, 3000, 12000};

        std::size_t m_index = 0;
    };
}
