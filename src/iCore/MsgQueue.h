#pragma once

// MsgQueue: a first-in first-out queue of messages linked through the messages
// themselves, so queueing never allocates and a whole batch moves from one
// queue to another in constant time (the input queue is merged under the queue
// mutex). A message is in at most one queue; the queue does not own it.
//
// Every queue counts its messages into their destination
// (MsgObjectBase::QueuedMsgCount): in when one is pushed, out when one is
// taken, unchanged when messages move between queues. TakeFor uses it to take
// a dying object's messages without looking at any other message when it has
// none anywhere. The count covers every queue: while some of its messages
// wait in another queue, the walk of this one runs to its end.
//
// Threads: none of its own; its owner guards it, and the counts of its
// messages' destinations change under that guard.
//
// Fatal: queueing a null message ("pMsg"); taking from an empty queue ("m_head").

#include <atomic>
#include <cstddef>

#include "ESS/Assert.h"
#include "iCore/MsgBase.h"
#include "iCore/MsgObject.h"

namespace iCore
{
    class MsgQueue
    {
    public:
        MsgQueue() = default;
        MsgQueue(const MsgQueue&) = delete;
        MsgQueue& operator=(const MsgQueue&) = delete;

        bool empty() const { return m_head == nullptr; }
        size_t size() const { return m_size; }

        MsgBase* front() const
        {
            ESS_ASSERT(m_head);
            return m_head;
        }

        void push_back(MsgBase* pMsg)
        {
            ESS_ASSERT(pMsg);
            pMsg->m_queueNext = nullptr;
            if (m_tail != nullptr)
                m_tail->m_queueNext = pMsg;
            else
                m_head = pMsg;
            m_tail = pMsg;
            ++m_size;
            CountIn(pMsg);
        }

        MsgBase* pop_front()
        {
            ESS_ASSERT(m_head);
            MsgBase* p = m_head;
            m_head = p->m_queueNext;
            if (m_head == nullptr)
                m_tail = nullptr;
            p->m_queueNext = nullptr;
            --m_size;
            CountOut(p);
            return p;
        }

        // Takes pObject's messages out, oldest first, and hands each to
        // take(MsgBase*); the others keep their order. Stops once it has
        // taken as many as pObject has queued in all queues (with none, it
        // looks at no message), else at the end of this one.
        template <class F>
        void TakeFor(const MsgObjectBase* pObject, F take)
        {
            std::size_t left = pObject->QueuedMsgCount();
            MsgBase* pPrev = nullptr;
            MsgBase* p = m_head;
            while (p != nullptr && left != 0)
            {
                MsgBase* pNext = p->m_queueNext;
                if (!p->IsDestinationTo(pObject))
                {
                    pPrev = p;
                    p = pNext;
                    continue;
                }
                if (pPrev != nullptr)
                    pPrev->m_queueNext = pNext;
                else
                    m_head = pNext;
                if (m_tail == p)
                    m_tail = pPrev;
                p->m_queueNext = nullptr;
                --m_size;
                --left;
                CountOut(p);
                take(p);
                p = pNext;
            }
        }

        // Moves all of other behind our messages, in order; other ends empty.
        void splice_back(MsgQueue& other)
        {
            if (other.m_head == nullptr)
                return;
            if (m_tail != nullptr)
                m_tail->m_queueNext = other.m_head;
            else
                m_head = other.m_head;
            m_tail = other.m_tail;
            m_size += other.m_size;
            other.m_head = other.m_tail = nullptr;
            other.m_size = 0;
        }

        void swap(MsgQueue& other)
        {
            std::swap(m_head, other.m_head);
            std::swap(m_tail, other.m_tail);
            std::swap(m_size, other.m_size);
        }

        template <class F>
        void ForEach(F f) const
        {
            for (const MsgBase* p = m_head; p != nullptr; p = p->m_queueNext)
                f(p);
        }

    private:
        static void CountIn(MsgBase* pMsg)
        {
            pMsg->m_destination->m_queuedMsgs.fetch_add(1, std::memory_order_relaxed);
        }
        static void CountOut(MsgBase* pMsg)
        {
            pMsg->m_destination->m_queuedMsgs.fetch_sub(1, std::memory_order_relaxed);
        }

        MsgBase* m_head = nullptr;
        MsgBase* m_tail = nullptr;
        size_t m_size = 0;
    };
}
