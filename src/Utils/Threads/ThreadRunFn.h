#pragma once

// Plain named threads for code that does not live on a message thread.
//
// CreateThreadRunFn runs fn on a new Platform::Thread and returns once that
// thread is running. The returned handle owns the thread: destroying it waits
// without limit for fn and then exitFn to return; nothing asks fn to stop.
// exitFn (may be empty) runs on the new thread after fn, also when fn throws.
//
// RunWithTimeout runs fn on the calling thread while a watcher thread
// ("RunWithTimeout") waits up to timeoutMs for it. When the time runs out
// first, the watcher calls onError once, on the watcher thread, while fn is
// still running. It returns after fn has returned and the watcher has ended;
// an exception from fn goes on to the caller after that.
//
// Threads: both may be called from any thread; destroy a handle on any thread
// but the one it owns.
//
// Fatal: an empty fn ("fn"); a time-out with an empty onError ("onError"); an
// exception escaping fn or exitFn on the new thread (through Platform::Thread).

#include <memory>
#include <string>

#include <boost/function.hpp>

#include "Utils/Base/BasicInterface.h"

namespace Utils
{
    // name empty: "ThreadRunFn". The thread's full name adds the creator's registered name.
    std::unique_ptr<IVirtualDestroy> CreateThreadRunFn(const boost::function<void()>& fn,
                                                       const std::string& name = std::string(),
                                                       const boost::function<void()>& exitFn = boost::function<void()>());

    // A negative timeoutMs counts as 0. onError may be empty when fn cannot overrun.
    void RunWithTimeout(const boost::function<void()>& fn, int timeoutMs, const boost::function<void()>& onError);
}
