#include "Utils/Threads/ThreadRunFn.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "Platform/Thread.h"
#include "Platform/Types.h"
#include "Utils/Memory/FuncRAII.h"
#include "Utils/Threads/ThreadSyncEvent.h"

namespace Utils
{
    namespace
    {
        const char* const c_defaultName = "ThreadRunFn";

        class Runner : public IVirtualDestroy, public Platform::Thread
        {
        public:
            Runner(const boost::function<void()>& fn, const std::string& name, const boost::function<void()>& exitFn,
                   const boost::shared_ptr<ThreadSyncEvent>& started)
                : Platform::Thread(name, 0), m_fn(fn), m_exitFn(exitFn), m_started(started)
            {
            }

            // run() uses this object's members: wait here, before they go.
            ~Runner() override
            {
                Wait();
            }

        protected:
            void run() override
            {
                const boost::function<void()>& exitFn = m_exitFn;
                FuncRAII exitGuard([&exitFn]() {
                    if (exitFn)
                        exitFn();
                });
                ThreadSyncEvent::Ready(m_started);
                m_fn();
            }

        private:
            const boost::function<void()> m_fn;
            const boost::function<void()> m_exitFn;
            const boost::shared_ptr<ThreadSyncEvent> m_started;
        };
    }

    std::unique_ptr<IVirtualDestroy> CreateThreadRunFn(const boost::function<void()>& fn, const std::string& name,
                                                       const boost::function<void()>& exitFn)
    {
        ESS_ASSERT(fn);

        // Created and held here, before the thread exists, so its signal cannot be lost.
        const auto started = boost::make_shared<ThreadSyncEvent>(true);
        auto runner = std::make_unique<Runner>(fn, name.empty() ? std::string(c_defaultName) : name, exitFn, started);
        runner->Start(Platform::Thread::InheritPriority);
        started->Wait(ThreadSyncEvent::c_waitForever);
        return runner;
    }

    void RunWithTimeout(const boost::function<void()>& fn, int timeoutMs, const boost::function<void()>& onError)
    {
        ESS_ASSERT(fn);

        // Signalled when fn has returned or thrown; the watcher waits on it with
        // the time-out. Declared before the watcher, so it outlives it.
        ThreadSyncEvent fnDone(false);
        const auto timeout = static_cast<Platform::dword>(timeoutMs < 0 ? 0 : timeoutMs);

        const auto watch = [&fnDone, timeout, &onError]() {
            if (fnDone.Wait(timeout))
                return;
            ESS_ASSERT(onError);
            onError();
        };
        const std::unique_ptr<IVirtualDestroy> watcher = CreateThreadRunFn(watch, "RunWithTimeout");

        // Signalled also when fn throws; the watcher then ends before the exception leaves.
        FuncRAII release([&fnDone]() { fnDone.Ready(); });
        fn();
    }
}
