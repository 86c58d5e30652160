#pragma once

// MsgObject: the base of every object that lives on one message thread. The
// object is bound to its thread at construction and receives work only as
// messages run there, one at a time, so its members need no locks. It posts
// callables to itself (PutFunctor), runs delayed callables (RunDelayed, on the
// timers of the installed MsgThreadServices), deletes itself later
// (AsyncDeleteSelf) and, when destroyed, has every message, timer and pool task
// addressed to it removed first.
//
// Ownership: mode OwnedByCreator, the creator deletes the object on its thread;
// mode OwnedByThread, the thread deletes it at the end of its loop unless the
// creator deleted it before. An object never deletes itself inside one of its
// own messages.
//
// Threads (strict model, the one in use): construction, destruction and
// everything but posting happen on the bound thread. Any thread may post to it
// and call IsYourThread. Posting hands the message over at the call: when the
// post is refused, the message is deleted.
//
// Fatal: construction on a thread that is not running ("m_thread->IsRunning()");
// construction or destruction off the thread ("getMsgThread().InCurrentThreadContext()");
// RunDelayed with an empty callable ("fn") or a delay below 1 ("delayMs > 0");
// delayed calls without installed services ("pServices != 0"); a delay firing
// for an unknown item ("i != m_list.end()"); posting a null message ("pMsg");
// posting to an object under destruction with the fatal form ("Destroy
// requested", "Destroy processed"; PutMsgInQueue throws ESS::Exception with
// those texts instead); a cross-thread destruction not done in 10000 ms
// ("0 && \"Wait fail!\"", "m_destroyProcessed.Get()", "syncEvent.get() != 0").

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Utils/Base/BasicInterface.h"
#include "Utils/Memory/SafeRef.h"
#include "Utils/Threads/AtomicInt.h"
#include "Utils/Threads/ThreadSyncEvent.h"
#include "iCore/ICheckObject.h"
#include "iCore/MsgBase.h"
#include "iCore/MsgTemplates.h"

namespace iCore
{
    class MsgThread;
    class ITimerManager;
    class IMsgTimer;

    class IMsgObject : public Utils::IBasicInterface
    {
    public:
        virtual void PutMsgInQueue(MsgBase* pMsg) = 0;
        virtual bool IsYourThread(MsgThread& thread) = 0;
    };

    class MsgObjectBase : public ICheckObject,
                          public virtual Utils::IVirtualDestroy,
                          public virtual IMsgObject,
                          public virtual Utils::SafeRefServer
    {
    public:
        ~MsgObjectBase() override = default;
        virtual ITimerManager* GetTimerManager() = 0;
        virtual bool getDestroyRequested() const = 0;

        // Messages to this object waiting in any MsgQueue, which keeps the
        // count: a dying object's clean-up looks for its messages only when
        // it has some. Exact for a queue whose guard the caller holds (see
        // m_queuedMsgs); messages in other queues may add to it.
        std::size_t QueuedMsgCount() const { return m_queuedMsgs.load(std::memory_order_relaxed); }

    private:
        friend class MsgQueue;

        // Changed by MsgQueue under the guard of the queue concerned:
        // MsgThread::m_inputQueue under MsgThread::m_queueMutex,
        // MsgThread::m_localQueue on the message thread, ThreadPool::m_tasks
        // under ThreadPool::m_mutex (and local queues by their one thread).
        // Relaxed: the reader takes that guard first, which orders every
        // change made to that queue before; a message is counted in before it
        // can be found in a queue and out only after it left, so the count
        // never reads below the messages of the queues the reader guards.
        std::atomic<std::size_t> m_queuedMsgs{0};
    };

    class MsgObject : public MsgObjectBase
    {
    public:
        enum ThreadOwnershipMode
        {
            OwnedByCreator = 0,
            OwnedByThread = 1,
        };

        MsgObject(MsgThread& thread, ThreadOwnershipMode mode);
        // Bound to the caller's message thread (fatal "p" off any message thread).
        explicit MsgObject(ThreadOwnershipMode mode);
        ~MsgObject() override;

        MsgObject(const MsgObject&) = delete;
        MsgObject& operator=(const MsgObject&) = delete;

        MsgThread& getMsgThread() const;
        void CheckContext() const;
        bool IsYourThread(MsgThread& thread) override;
        bool getDestroyRequested() const override;
        bool getDestroyProcessed() const;
        ITimerManager* GetTimerManager() override;

        // Any thread. Throws ESS::Exception when refused.
        void PutMsgInQueue(MsgBase* pMsg) override;
        // Any thread; throwFlag chooses an ESS::Exception over a fatal stop for
        // an object under destruction.
        void PutMsgToThread(MsgBase* pMsg, bool throwFlag);
        void CondAssertNotDestroyReq(bool throwFlag) const;
        void CondAssertNotDestroyed(bool throwFlag) const;

        template <class TOwner, class TFn, class TParam>
        static MsgBase* CreateMsg(TOwner owner, TFn fn, const TParam& param, bool keepParam)
        {
            return new MsgParam<TOwner, TFn, TParam>(owner, fn, param, keepParam);
        }

        template <class F>
        MsgBase* CreateFunctorMsg(const F& f)
        {
            return CreateMsg(this, &MsgObject::Function<F>, f, true);
        }

        // The member functor messages call.
        template <class F>
        void Function(F f)
        {
            f();
        }

        template <class TOwner, class TFn, class TParam>
        void PutMsg(TOwner owner, TFn fn, const TParam& param, bool keepParam)
        {
            PutMsgToThread(CreateMsg(owner, fn, param, keepParam), false);
        }

        template <class F>
        void PutFunctor(const F& f)
        {
            PutMsgToThread(CreateFunctorMsg(f), false);
        }

        // delayMs below 1 posts an immediate call; otherwise the delay starts
        // when the posted message runs on the bound thread.
        template <class F>
        void PutFunctor(const F& f, int delayMs, bool repeat)
        {
            if (delayMs < 1)
                PutMsgToThread(CreateFunctorMsg(f), false);
            else
                PutMsgToThread(CreateFunctorMsg(DelayedCall<F>{this, f, delayMs, repeat}), false);
        }

        // Bound thread only.
        void RunDelayed(const boost::function<void()>& fn, int delayMs, bool repeat);
        void DelayTimer(IMsgTimer* timer);
        void AsyncDeleteSelf();
        // The flag becomes true (release) once everything this thread queued
        // before has run.
        void AsyncSetReadyForDeleteFlag(Utils::AtomicBool& flag);
        void AsyncExecuteDestroy(boost::shared_ptr<Utils::ThreadSyncEvent> syncEvent);
        void OnDestroy(boost::shared_ptr<Utils::ThreadSyncEvent> syncEvent);

    private:
        class DelayRunner;

        template <class F>
        struct DelayedCall
        {
            MsgObject* m_pObject;
            F m_fn;
            int m_delayMs;
            bool m_repeat;

            void operator()() const { m_pObject->RunDelayed(boost::function<void()>(m_fn), m_delayMs, m_repeat); }
        };

        void Init(MsgThread& thread, ThreadOwnershipMode mode);

        Utils::SafeRef<MsgThread> m_thread;
        // Release on set, acquire on read: set by a destroying thread, read by
        // posters and the bound thread.
        Utils::AtomicBool m_destroyRequested;
        // Release on set, acquire on read: set by the bound thread, read by the
        // destroying thread.
        Utils::AtomicBool m_destroyProcessed;
        std::unique_ptr<DelayRunner> m_delayRunner; // bound thread only; null until the first delayed call
        bool m_threadOwned = false;
    };
}
