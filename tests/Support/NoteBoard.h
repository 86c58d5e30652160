#pragma once

// What the threads of a test saw, for the test thread to wait on: notes (one
// line each, looked up by prefix) and bytes received per tag. Every wait has
// a 30 s safety net that only turns a hang into a failure; a wait for bytes
// gives up only after 30 s without a byte, so a long transfer on a loaded
// machine is not taken for a hang.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport
{
    class NoteBoard
    {
    public:
        NoteBoard() = default;
        NoteBoard(const NoteBoard&) = delete;
        NoteBoard& operator=(const NoteBoard&) = delete;

        void Note(const std::string& note)
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_notes.push_back(note);
            }
            m_changed.notify_all();
        }

        void Received(const std::string& tag, const std::string& bytes)
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_received[tag] += bytes;
            }
            m_changed.notify_all();
        }

        // The notes that start with prefix, in the order they were made.
        std::vector<std::string> Notes(const std::string& prefix)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return Matching(prefix);
        }

        // The notes that are one of wanted, in the order they were made.
        std::vector<std::string> NotesAmong(const std::vector<std::string>& wanted)
        {
            std::vector<std::string> res;
            for (const std::string& note : Notes(""))
            {
                if (std::find(wanted.begin(), wanted.end(), note) != wanted.end())
                    res.push_back(note);
            }
            return res;
        }

        std::string ReceivedBy(const std::string& tag)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_received[tag];
        }

        bool WaitNotes(const std::string& prefix, std::size_t count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, c_safetyNet, [&]() { return Matching(prefix).size() >= count; });
        }

        bool WaitReceived(const std::string& tag, std::size_t count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const std::string& received = m_received[tag];
            for (;;)
            {
                const std::size_t before = received.size();
                if (m_changed.wait_for(lock, c_safetyNet, [&]() { return received.size() >= count; }))
                    return true;
                if (received.size() == before)
                    return false;
            }
        }

    private:
        static constexpr std::chrono::seconds c_safetyNet{30};

        std::vector<std::string> Matching(const std::string& prefix) const
        {
            std::vector<std::string> res;
            for (const auto& note : m_notes)
            {
                if (note.rfind(prefix, 0) == 0)
                    res.push_back(note);
            }
            return res;
        }

        std::mutex m_mutex;
        std::condition_variable m_changed;             // bound to m_mutex
        std::vector<std::string> m_notes;              // guarded by m_mutex
        std::map<std::string, std::string> m_received; // guarded by m_mutex
    };
}
