#pragma once

// Two diagnostics about the threads of the process.
//
// ThreadsSnapshot is a picture of the process's threads at one moment, with
// the names the framework gave them, rendered as text:
//     Threads: user 2, system 1
//      system: 140211
//     140212: main
//     140213: Timer
// The platform may give no picture (it never does on Linux): the text is then
// "no thread info".
//
// ThreadTracker::Instance() creates, once per process, the tracker: it logs a
// snapshot ("startup: ...") to the node R.Threads, subscribes to the begin and
// end of framework threads (Utils::AddThreadTracker) and logs each as
// "begin id <id>" / "end id <id>", keeping the ids of the live threads (at
// most 512; more are not recorded). A thread event never waits for the log
// root: an event that finds another thread holding it is held back as
// "[blocked] begin id <id>" and written, in order, just before the next event
// that finds the root free. Held-back messages left at the end of the process
// are lost.
//
// Threads: Instance() and Callback() may be called from any thread; the
// tracker is never destroyed. A snapshot is a plain value.

#include <string>
#include <vector>

#include <QString>

#include "Platform/ThreadId.h"
#include "Utils/Threads/ThreadNames.h"

namespace AppUtils
{
    class ThreadsSnapshot
    {
    public:
        // The process's threads now, named from the framework's thread names.
        ThreadsSnapshot();
        // The threads of a given platform snapshot, named from a given registry.
        ThreadsSnapshot(Platform::IProcSnapshot& snapshot, const Utils::ThreadNames& names);

        // The whole text, or with countsOnly its first line.
        QString Info(bool countsOnly) const;

    private:
        void Fill(Platform::IProcSnapshot& snapshot, const Utils::ThreadNames& names);

        struct Thread
        {
            Platform::ThreadID id;
            std::string name; // empty: a system thread
        };

        std::vector<Thread> m_threads; // in the platform's order
    };

    class ThreadTracker
    {
    public:
        static ThreadTracker& Instance();

        virtual ~ThreadTracker() = default;

        // The thread-tracking handler: the calling thread begins (true) or ends.
        virtual void Callback(const Utils::ThreadTrackingInfo& info) = 0;

        // The ids of the tracked threads that have begun and not ended, in order of begin.
        virtual std::vector<Platform::ThreadID> LiveThreads() const = 0;
        // Thread events received so far.
        virtual int EventsReceived() const = 0;
    };
}
