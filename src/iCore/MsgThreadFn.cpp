#include "iCore/MsgThreadFn.h"

#include <condition_variable>
#include <mutex>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Platform/Mutex.h"
#include "Utils/Memory/FuncRAII.h"
#include "Utils/Memory/SafeRef.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimer.h"

namespace iCore
{
    namespace
    {
        class Runner : public MsgThread::AsyncTask
        {
        public:
            explicit Runner(const boost::function<void()>& fn) : m_fn(fn) {}

            void Execute() override { m_fn(); }

        private:
            boost::function<void()> m_fn;
        };

        class DelayedRunner : public MsgObject
        {
        public:
            DelayedRunner(MsgThread& thread, const boost::function<void()>& fn)
                : MsgObject(thread, OwnedByThread), m_timer(this, &DelayedRunner::OnTimer), m_fn(fn)
            {
            }

            void Init(int delayMs)
            {
                // A delay the timers refuse throws here, inside this message.
                m_timer.Start(static_cast<Platform::dword>(delayMs), false);
            }

            void OnTimer(MsgTimerT<int>*)
            {
                // Deleted after fn, whether fn returns or throws.
                Utils::FuncRAII deleteSelf(boost::bind(&MsgObject::AsyncDeleteSelf, this));
                m_fn();
            }

        private:
            MsgTimerT<int> m_timer;
            boost::function<void()> m_fn;
        };

        // The outcome of one blocking call, shared by the caller and the posted
        // half. The first outcome set wins. A flag under a mutex rather than a
        // ThreadSyncEvent: the "not run" outcome may be set on the caller's own
        // thread (a post refused while the target stops) and before it waits,
        // and setting it must never block.
        class BlockedCallEvent
        {
        public:
            void Done(bool ran)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_state != StPending)
                    return;
                m_state = ran ? StRan : StNotRun;
                m_condition.notify_all();
            }

            bool Wait()
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_condition.wait(lock, [this]() { return m_state != StPending; });
                return m_state == StRan;
            }

        private:
            enum State
            {
                StPending,
                StRan,
                StNotRun,
            };

            Platform::Mutex m_mutex;
            std::condition_variable m_condition; // with m_mutex
            State m_state = StPending;           // guarded by m_mutex
        };

        // Travels only inside the posted call. When the last copy of that call
        // goes, run or dropped unrun by a stopping thread, the caller learns it;
        // after a run the outcome is already set and this changes nothing. It
        // also keeps the thread referenced while the call is queued.
        class NotRunSignal
        {
        public:
            NotRunSignal(const boost::shared_ptr<BlockedCallEvent>& event, MsgThread& thread)
                : m_event(event), m_thread(&thread, &thread)
            {
            }

            ~NotRunSignal() { m_event->Done(false); }

            NotRunSignal(const NotRunSignal&) = delete;
            NotRunSignal& operator=(const NotRunSignal&) = delete;

        private:
            boost::shared_ptr<BlockedCallEvent> m_event;
            Utils::SafeRef<MsgThread> m_thread;
        };

        // The posted half of the blocking call, on the target thread.
        void RunBlocked(const boost::function<void()>& fn, const boost::shared_ptr<BlockedCallEvent>& event,
                        const boost::shared_ptr<NotRunSignal>&)
        {
            try
            {
                fn();
            }
            catch (...)
            {
                // Release the caller before the message processing sees it.
                event->Done(true);
                throw;
            }
            event->Done(true);
        }
    }

    void MsgThreadFn(MsgThread& thread, const boost::function<void()>& fn)
    {
        ESS_ASSERT(fn);
        thread.RunAsyncTask(boost::make_shared<Runner>(fn));
    }

    void MsgThreadFnDelayed(MsgThread& thread, const boost::function<void()>& fn, int delayMs)
    {
        ESS_ASSERT(fn && delayMs > 0);
        // Thread-owned: a thread that stops before the timer fires deletes it.
        DelayedRunner* pRunner = new DelayedRunner(thread, fn);
        pRunner->PutMsg(pRunner, &DelayedRunner::Init, delayMs, false);
    }

    bool MsgThreadFnBlocked(MsgThread& thread, const boost::function<void()>& fn)
    {
        ESS_ASSERT(fn);
        if (thread.InCurrentThreadContext())
        {
            fn();
            return true;
        }

        const boost::shared_ptr<BlockedCallEvent> event = boost::make_shared<BlockedCallEvent>();
        {
            // Held for the post only: a reference kept across the wait would race
            // the destruction of a thread that released this call unrun.
            const Utils::SafeRef<MsgThread> ref(&thread, &thread);
            try
            {
                // The caller keeps no copy of the posted call, so its last copy
                // goes with the message wherever that ends.
                MsgThreadFn(thread, boost::function<void()>(boost::bind(
                                        &RunBlocked, fn, event, boost::make_shared<NotRunSignal>(event, thread))));
            }
            catch (const ESS::Exception&)
            {
                // Refused by a thread in its stop sequence; the refused message
                // has already set the outcome.
            }
        }
        return event->Wait();
    }

    void MsgThreadFnStrong(MsgThread& thread, const boost::function<void()>& fn)
    {
        thread.RunStrong(fn);
    }
}
