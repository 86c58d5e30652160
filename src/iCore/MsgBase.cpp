#include "iCore/MsgBase.h"

#include <atomic>

#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Utils/DelayInit.h"
#include "iCore/ICheckObject.h"
#include "iCore/MsgObject.h"

namespace iCore
{
    namespace
    {
        SyncInt Counter;        // live counted messages
        SyncInt GThreadCounter; // live message threads; changed under GPLock

        // Published once by the deferred initialiser (release), read by every
        // message thread's construction and destruction (acquire).
        std::atomic<Platform::Mutex*> GPLock{nullptr};

        struct GPLockInit
        {
            GPLockInit()
            {
                Utils::DelayInitHost::Inst().Register(&GPLockInit::Create, 0);
            }

            static void Create()
            {
                if (GPLock.load(std::memory_order_acquire) == nullptr)
                    GPLock.store(new Platform::Mutex(), std::memory_order_release);
            }
        };

        const GPLockInit g_gpLockInit;
    }

    MsgBase::MsgCounter::MsgCounter()
    {
        Counter.Inc();
    }

    MsgBase::MsgCounter::MsgCounter(const MsgCounter&)
    {
        Counter.Inc();
    }

    MsgBase::MsgCounter::~MsgCounter()
    {
        Counter.Dec();
    }

    MsgBase::MsgBase(MsgObjectBase* pObject)
        : m_destination(pObject, pObject), m_checkSignature(pObject ? pObject->CurrentSignature() : 0)
    {
        ESS_ASSERT(pObject);
    }

    MsgBase::~MsgBase() = default;

    void MsgBase::CheckDestination()
    {
        ESS_ASSERT(!m_destination->getDestroyRequested());
    }

    void MsgBase::SignatureCheck()
    {
        if (m_checkSignature != 0)
            m_destination->SignatureCheck(m_checkSignature);
    }

    bool MsgBase::IsDestinationTo(const MsgObjectBase* pObject) const
    {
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
        std::lock_guard<std::mutex> lock(*GPLock.load(std::memory_order_acquire));
        GThreadCounter.Inc();
    }

    ThreadMsgCounterChecker::~ThreadMsgCounterChecker()
    {
        ESS_ASSERT(GPLock != 0);
        std::lock_guard<std::mutex> lock(*GPLock.load(std::memory_order_acquire));
        ESS_ASSERT(GThreadCounter.Get());
        if (GThreadCounter.Dec() == 0)
            MsgBase::CounterCheck();
    }
}
