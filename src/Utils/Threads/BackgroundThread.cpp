#include "Utils/Threads/BackgroundThread.h"

#include <boost/core/noncopyable.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "Platform/Thread.h"
#include "Utils/Memory/FuncRAII.h"
#include "Utils/Threads/MutexedQueue.h"
#include "Utils/Threads/ThreadRunFn.h"
#include "Utils/Threads/ThreadSyncEvent.h"

namespace Utils
{
    namespace
    {
        using Fn = boost::function<void()>;

        class Bt : public IWorkerThread, boost::noncopyable
        {
        public:
            explicit Bt(const std::string& name)
            {
                m_thread = CreateThreadRunFn([this]() { Body(); }, name);
                // The first item is taken after m_id is recorded.
                ExecSyncImpl(Fn(&NoOp), ThreadSyncEvent::c_waitForever);
                ESS_ASSERT(m_id);
            }

            ~Bt() override
            {
                Exec([this]() { m_stop = true; });
                // Runs everything queued before the stop function, then ends.
                m_thread.reset();
            }

            void Exec(const Fn& f) override
            {
                ESS_ASSERT(f);
                m_queue.Put(f);
            }

            bool ExecSync(const Fn& f, Platform::dword timeoutMs) override
            {
                ESS_ASSERT(f);
                // A queued call would wait for itself.
                if (Platform::Thread::GetCurrentThreadID() == m_id)
                {
                    f();
                    return true;
                }
                return ExecSyncImpl(f, timeoutMs);
            }

        private:
            static void NoOp()
            {
            }

            bool ExecSyncImpl(const Fn& fn, Platform::dword timeoutMs)
            {
                ESS_ASSERT(fn);
                // The queued function holds the event until it has run, also after a time-out here.
                const auto done = boost::make_shared<ThreadSyncEvent>(true);
                Exec([done, fn]() {
                    FuncRAII signal([&done]() { ThreadSyncEvent::Ready(done); });
                    fn();
                });
                return done->Wait(timeoutMs);
            }

            void Body()
            {
                m_id = Platform::Thread::GetCurrentThreadID();
                while (!m_stop)
                {
                    boost::optional<Fn> f = m_queue.Get(MutexedQueue<Fn>::c_waitForever);
                    (*f)();
                }
            }

            bool m_stop = false; // only touched on the worker thread, between functions
            MutexedQueue<Fn> m_queue;
            // Written by the worker before it takes its first item; the
            // constructor waits for that item, so it is fixed before anyone reads it.
            Platform::Thread::ThreadID m_id = nullptr;
            std::unique_ptr<IVirtualDestroy> m_thread;
        };

    }

    std::unique_ptr<IWorkerThread> CreateWorkerThread(const std::string& name)
    {
        return std::make_unique<Bt>(name);
    }

    void ExecOnBackgroundThread(const boost::function<void()>& f)
    {
        // Process-wide and never destroyed; created once even by racing first callers.
        static IWorkerThread* const pThread = CreateWorkerThread("UtilsBackThread").release();
        pThread->Exec(f);
    }
}
