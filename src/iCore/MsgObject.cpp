/*
 * Ties an object to one message thread and sends its work through that thread. Init stores a
 * signature and the thread reference that the other methods use until the destructor drops it.
 * Posts end in PutMsgToThread, which refuses them once either destruction flag is set. A delayed
 * call goes from RunDelayed to a DelayRunner timer, comes back through DelayTimer as a posted
 * message and ends in RunItem. Destruction clears the object from its thread directly when already
 * there, or else waits for the event that OnDestroy signals.
 */
#include "iCore/MsgObject.h"

#include <list>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "iCore/AsyncTasker.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadRegistry.h"
#include "iCore/MsgThreadServices.h"

namespace iCore
{
    namespace
    {
        const Platform::dword c_crossThreadDestroyWaitMs = 10000;
    }

    class MsgObject::DelayRunner
    {
    public:
        explicit DelayRunner(MsgObject& owner) : m_owner(owner) {}

        void Add(const boost::function<void()>& fn, int delayMs, bool repeat)
        {
            ESS_ASSERT(fn);
            ESS_ASSERT(delayMs > 0);
            IMsgThreadServices* pServices = GetMsgThreadServices();
            ESS_ASSERT(pServices != 0);
            std::unique_ptr<Item> item(new Item());
            item->m_timer = pServices->CreateDelayTimer(m_owner);
            item->m_fn = fn;
            item->m_repeat = repeat;
            item->m_timer->Start(delayMs, repeat);
            m_list.push_back(std::move(item));
        }

        // Finds the item by its timer's address, the only key the posted message carries. The
        // callable may add further items while it runs: list iterators stay valid, so the guard
        // still erases the right one.
        void RunItem(IMsgTimer* timer)
        {
            auto i = m_list.begin();
            for (; i != m_list.end(); ++i)
            {
                if ((*i)->m_timer->Timer() == timer)
                    break;
            }
            ESS_ASSERT(i != m_list.end());
            ItemGuard guard(m_list, i);
            (*i)->m_fn();
        }

    private:
        struct Item
        {
            std::unique_ptr<IDelayTimer> m_timer;
            boost::function<void()> m_fn;
            bool m_repeat = false;
        };

        using List = std::list<std::unique_ptr<Item>>;

        // Drops a one-shot item however its callable ends.
        class ItemGuard
        {
        public:
            ItemGuard(List& list, List::iterator i) : m_list(list), m_i(i) {}
            ~ItemGuard()
            {
                // Erasing destroys the callable and its timer, so it has to wait until the
                // callable has finished executing.
                if (!(*m_i)->m_repeat)
                    m_list.erase(m_i);
            }
            ItemGuard(const ItemGuard&) = delete;
            ItemGuard& operator=(const ItemGuard&) = delete;

        private:
            List& m_list;
            List::iterator m_i;
        };

        MsgObject& m_owner;
        List m_list; // in the order added
    };

    MsgObject::MsgObject(MsgThread& thread, ThreadOwnershipMode mode)
    {
        Init(thread, mode);
    }

    MsgObject::MsgObject(ThreadOwnershipMode mode)
    {
        Init(CurrentMsgThread(), mode);
    }

    void MsgObject::Init(MsgThread& thread, ThreadOwnershipMode mode)
    {
        // Zero stands for no signature check in a message, so it is skipped: generated values 0,
        // 0, 7 leave 7.
        int signature = 0;
        while (signature == 0)
            signature = thread.GenerateCheckSignature();
        m_checkSignature.AtomicStore(signature, std::memory_order_release);
        m_thread = Utils::SafeRef<MsgThread>(&thread, &thread);
        thread.OnObjectCreated();
        CheckContext();
        ESS_ASSERT(m_thread->IsRunning());
        if (mode == OwnedByThread)
        {
            thread.AddObjectToDestroyList(this);
            m_threadOwned = true;
        }
    }

    MsgObject::~MsgObject()
    {
        MsgThread& thread = getMsgThread();
        const bool strict = thread.IsStrict();
        CheckContext();
        // Taken off the list first, so that the thread does not delete the object a second time at
        // the end of its loop.
        if (m_threadOwned)
            thread.RemoveObjectFromDestroyList(this);
        // Ends the timers before the clean-up. A RunItem call already queued still holds the raw
        // runner pointer, so the clean-up below must remove it unrun.
        m_delayRunner.reset();
        // A non-strict thread that has stopped gets no clean-up, as no running loop is left to
        // carry out a destroy task. In the strict model CheckContext has already insisted on the
        // bound thread.
        if (strict || thread.IsRunning())
        {
            if (thread.InCurrentThreadContext())
            {
                thread.MsgObjectDestroyed(this);
            }
            else
            {
                // Set before the task is sent, so later posts are refused; the task goes straight
                // to RunAsyncTask, past that check. Clearing the processed flag lets the check
                // after the wait prove that OnDestroy ran.
                m_destroyRequested.Set(true, std::memory_order_release);
                m_destroyProcessed.Set(false, std::memory_order_release);
                boost::shared_ptr<Utils::ThreadSyncEvent> syncEvent = boost::make_shared<Utils::ThreadSyncEvent>(true);
                AsyncExecuteDestroy(syncEvent);
                if (!syncEvent->Wait(c_crossThreadDestroyWaitMs))
                    ESS_ASSERT(0 && "Wait fail!");
                ESS_ASSERT(m_destroyProcessed.Get());
            }
        }
        // Dropped last, because the clean-up and OnDestroy reach the thread through this
        // reference.
        m_thread = Utils::SafeRef<MsgThread>();
        m_checkSignature.AtomicStore(0, std::memory_order_release);
    }

    MsgThread& MsgObject::getMsgThread() const
    {
        return *m_thread;
    }

    void MsgObject::CheckContext() const
    {
        if (getMsgThread().IsStrict())
            ESS_ASSERT(getMsgThread().InCurrentThreadContext());
    }

    bool MsgObject::IsYourThread(MsgThread& thread)
    {
        return &thread == &getMsgThread();
    }

    bool MsgObject::getDestroyRequested() const
    {
        return m_destroyRequested.Get(std::memory_order_acquire);
    }

    bool MsgObject::getDestroyProcessed() const
    {
        return m_destroyProcessed.Get(std::memory_order_acquire);
    }

    ITimerManager* MsgObject::GetTimerManager()
    {
        return getMsgThread().GetTimerManager();
    }

    void MsgObject::PutMsgInQueue(MsgBase* pMsg)
    {
        PutMsgToThread(pMsg, true);
    }

    void MsgObject::PutMsgToThread(MsgBase* pMsg, bool throwFlag)
    {
        // The message is ours from here: a refused one is deleted.
        std::unique_ptr<MsgBase> msg(pMsg);
        // Either check may throw, and msg then frees the message. Ownership is given up only by
        // release, in the call to the thread.
        CondAssertNotDestroyReq(throwFlag);
        CondAssertNotDestroyed(throwFlag);
        ESS_ASSERT(pMsg);
        getMsgThread().PutMsg(msg.release());
    }

    void MsgObject::CondAssertNotDestroyReq(bool throwFlag) const
    {
        if (!m_destroyRequested.Get(std::memory_order_acquire))
            return;
        if (throwFlag)
            ESS_THROW(ESS::Exception, L"Destroy requested");
        ESS_HALT("Destroy requested");
    }

    void MsgObject::CondAssertNotDestroyed(bool throwFlag) const
    {
        if (!m_destroyProcessed.Get(std::memory_order_acquire))
            return;
        if (throwFlag)
            ESS_THROW(ESS::Exception, L"Destroy processed");
        ESS_HALT("Destroy processed");
    }

    void MsgObject::RunDelayed(const boost::function<void()>& fn, int delayMs, bool repeat)
    {
        CheckContext();
        if (!m_delayRunner)
            m_delayRunner.reset(new DelayRunner(*this));
        m_delayRunner->Add(fn, delayMs, repeat);
    }

    // Posts the call instead of making it here, so a one-shot timer is not destroyed inside its
    // own callback. Delay 0 picks the immediate branch of PutFunctor; 1 or more would start
    // another timer.
    void MsgObject::DelayTimer(IMsgTimer* timer)
    {
        ESS_ASSERT(m_delayRunner);
        PutFunctor(boost::bind(&DelayRunner::RunItem, m_delayRunner.get(), timer), 0, false);
    }

    void MsgObject::AsyncDeleteSelf()
    {
        getMsgThread().AsyncDelete(this);
    }

    void MsgObject::AsyncSetReadyForDeleteFlag(Utils::AtomicBool& flag)
    {
        getMsgThread().RunAsyncTask(boost::make_shared<AsyncSetReadyForDeleteFlagTask>(flag));
    }

    void MsgObject::AsyncExecuteDestroy(boost::shared_ptr<Utils::ThreadSyncEvent> syncEvent)
    {
        getMsgThread().RunAsyncTask(boost::make_shared<AsyncExecuteDestroyTask>(this, syncEvent));
    }

    void MsgObject::OnDestroy(boost::shared_ptr<Utils::ThreadSyncEvent> syncEvent)
    {
        m_destroyProcessed.Set(true, std::memory_order_release);
        ESS_ASSERT(syncEvent.get() != 0);
        getMsgThread().MsgObjectDestroyed(this);
        // Must stay last: once signalled, the destroying thread may finish the destructor, so no
        // member can be touched after this.
        Utils::ThreadSyncEvent::Ready(syncEvent);
    }
}
