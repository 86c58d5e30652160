#pragma once

// MsgBase: one heap object carrying one call to one message object, run on
// that object's thread. Whoever holds a message owns it; posting hands it to
// the destination's thread, which runs and deletes it, or deletes it unrun when
// the destination dies or the thread stops. A poster never touches a message
// after posting it.
//
// The message holds a counted reference to its destination for its whole life,
// so a destination cannot die with messages still pointing at it (the
// reference server's check ends the process instead).
//
// Also here: the process-wide message count (MsgBase::MsgCounter, checked when
// the last message thread ends) and the message-thread count kept by
// ThreadMsgCounterChecker under the process lock "GPLock", which a deferred
// initialiser creates (Utils::DelayInitHost::DoInit must have run before the
// first message thread is made).
//
// Threads: a message may be made and destroyed on any thread; it is run only
// on the destination's thread.
//
// Fatal: a null destination ("pObject"); running for a destination whose
// destruction was requested ("!m_destination->getDestroyRequested()") or whose
// signature changed ("signature == m_checkSignature.Get()"); a non-zero
// message count when the last message thread ends ("Counter.Get() == 0");
// thread counting before the deferred initialisers ran ("GPLock != 0"); an extra
// thread-count decrement ("GThreadCounter.Get()").

#include <string>

#include "Utils/Memory/SafeRef.h"

namespace iCore
{
    class MsgObjectBase;
    class MsgQueue;

    class MsgBase
    {
    public:
        // Counts live messages of a type that embeds one (none does today).
        class MsgCounter
        {
        public:
            MsgCounter();
            ~MsgCounter();
            MsgCounter(const MsgCounter&);
            MsgCounter& operator=(const MsgCounter&) = default;
        };

        explicit MsgBase(MsgObjectBase* pObject);

        MsgBase(const MsgBase&) = delete;
        MsgBase& operator=(const MsgBase&) = delete;

        virtual void Execute() = 0;
        virtual ~MsgBase();
        virtual MsgBase* Clone() = 0;
        virtual std::string TypeName() const = 0;

        void CheckDestination();
        void SignatureCheck();
        // A null pObject matches a message without destination.
        bool IsDestinationTo(const MsgObjectBase* pObject) const;

        static void CounterCheck();

    private:
        friend class MsgQueue;

        Utils::SafeRef<MsgObjectBase> m_destination;
        const int m_checkSignature; // 0: no signature check
        MsgBase* m_queueNext = nullptr; // the link of the one MsgQueue holding it
    };

    // Member of every message thread: counts the live message threads and runs
    // the message-count check when the last one goes.
    class ThreadMsgCounterChecker
    {
    public:
        ThreadMsgCounterChecker();
        ~ThreadMsgCounterChecker();

        ThreadMsgCounterChecker(const ThreadMsgCounterChecker&) = delete;
        ThreadMsgCounterChecker& operator=(const ThreadMsgCounterChecker&) = delete;
    };
}
