#pragma once

// Worker threads with a queue of functions.
//
// CreateWorkerThread starts a thread that runs queued functions one at a
// time, in the order they were queued. Exec queues and returns at once;
// ExecSync queues and waits up to a time-out for the function to finish (on
// the worker's own thread it runs the function inline instead). A function
// whose ExecSync timed out still runs later. Destroying the worker runs every
// function queued before the destruction, then ends the thread (waits without
// limit); functions queued after that are dropped unrun.
//
// ExecOnBackgroundThread queues onto one shared worker ("UtilsBackThread"),
// created on first use and never destroyed.
//
// Threads: Exec, ExecSync and ExecOnBackgroundThread may be called from any
// thread; destroy a worker on any thread but its own.
//
// Fatal: an empty function ("f", or "fn" on the blocking path); an exception
// escaping a queued function (through Platform::Thread).

#include <memory>
#include <string>

#include <boost/function.hpp>

#include "Platform/Types.h"
#include "Utils/Base/BasicInterface.h"

namespace Utils
{
    class IWorkerThread : public IVirtualDestroy
    {
    public:
        virtual void Exec(const boost::function<void()>& f) = 0;
        // timeoutMs 0xFFFFFFFF waits without limit. False: f did not finish in time.
        virtual bool ExecSync(const boost::function<void()>& f, Platform::dword timeoutMs) = 0;
    };

    // name empty: "ThreadRunFn".
    std::unique_ptr<IWorkerThread> CreateWorkerThread(const std::string& name);

    void ExecOnBackgroundThread(const boost::function<void()>& f);
}
