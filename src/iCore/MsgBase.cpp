/*
 * Ties each message to its destination and keeps two process-wide counts, of live counted messages
 * and of live message threads. A message records the destination's signature when made, so that it
 * can be compared later. When the last thread checker goes, the message count must be 0, which
 * exposes messages that were not deleted.
 */
#include "iCore/MsgBase.h"

#include <atomic>

#include "ESS/Assert.h"
#include "Utils/App/DelayInit.h"
#include "Utils/Threads/AtomicInt.h"
#include "Utils/Threads/Lockable.h"
#include "iCore/ICheckObject.h"
#include "iCore/MsgObject.h"

namespace iCore
{
    namespace
    {
        Utils::AtomicInt Counter;        // live counted messages; acq_rel changes
        Utils::AtomicInt GThreadCounter; // live message threads; changed under GPLock

        // Published once by the deferred initialiser (release), read by every
        // message thread's construction and destruction (acquire).
        std::atomic<Utils::ILockable*> GPLock{nullptr};

        struct GPLockInit
        {
            GPLockInit()
            {
                // Registers the creation with the deferred initialiser, which has to run before
                // the first message thread is made: the thread checker asserts that the lock
                // exists.
                Utils::DelayInitHost::Inst().Register(&GPLockInit::Create, 0);
            }

            static void Create()
            {
                // A repeated run keeps the existing lock; replacing it would let two threads hold
                // different locks at once.
                if (GPLock.load(std::memory_order_acquire) == nullptr)
                    GPLock.store(new Utils::ILockable(), std::memory_order_release);
            }
        };

        const GPLockInit g_gpLockInit;
    }

    MsgBase::MsgCounter::MsgCounter()
    {
        Counter.FetchAdd(1, std::memory_order_acq_rel);
    }

    // A copy has a destructor of its own and must be counted. Otherwise one original and one copy
    // would add 1 and subtract 2, leaving -1.
    MsgBase::MsgCounter::MsgCounter(const MsgCounter&)
    {
        Counter.FetchAdd(1, std::memory_order_acq_rel);
    }

    MsgBase::MsgCounter::~MsgCounter()
    {
        Counter.FetchSub(1, std::memory_order_acq_rel);
    }

    MsgBase::MsgBase(MsgObjectBase* pObject)
        : m_destination(pObject, pObject), m_checkSignature(pObject ? pObject->CurrentSignature() : 0)
    {
        // The initialisers above run before this check, hence their own test for null.
        ESS_ASSERT(pObject);
    }

    MsgBase::~MsgBase() = default;

    void MsgBase::CheckDestination()
    {
        ESS_ASSERT(!m_destination->getDestroyRequested());
    }

    void MsgBase::SignatureCheck()
    {
        // A recorded 0 means the object had no signature when the message was made, so there is
        // nothing to compare.
        if (m_checkSignature != 0)
            m_destination->SignatureCheck(m_checkSignature);
    }

    bool MsgBase::IsDestinationTo(const MsgObjectBase* pObject) const
    {
        // A message without a destination matches null alone; the test also keeps the empty
        // pointer from being dereferenced below.
        if (m_destination.IsEmpty())
            return pObject == nullptr;
        return pObject != nullptr && &*m_destination == pObject;
    }

    void MsgBase::CounterCheck()
    {
        ESS_ASSERT(Counter.Get() == 0);
    }

    ThreadMsgCounterChecker::ThreadMsgCounterChecker()
    {
        ESS_ASSERT(GPLock != 0);
        std::lock_guard<Utils::ILockable> lock(*GPLock.load(std::memory_order_acquire));
        GThreadCounter.FetchAdd(1, std::memory_order_acq_rel);
    }

    ThreadMsgCounterChecker::~ThreadMsgCounterChecker()
    {
        ESS_ASSERT(GPLock != 0);
        // The checks fail after unlocking: nothing fatal runs under GPLock.
        bool counted = false;
        bool last = false;
        {
            std::lock_guard<Utils::ILockable> lock(*GPLock.load(std::memory_order_acquire));
            // Test and subtraction share one lock, so the count cannot change between them and
            // does not drop below 0.
            counted = GThreadCounter.Get() != 0;
            // FetchSub returns the value before the subtraction: with three threads ending it
            // gives 3, 2, then 1, and 1 marks the last.
            if (counted)
                last = GThreadCounter.FetchSub(1, std::memory_order_acq_rel) == 1;
        }
        if (!counted)
            ESS_HALT("GThreadCounter.Get()");
        if (last)
            MsgBase::CounterCheck();
    }
}
