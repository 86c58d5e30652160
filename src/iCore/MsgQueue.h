#pragma once

// MsgQueue: a first-in first-out queue of messages linked through the messages
// themselves, so queueing never allocates and a whole batch moves from one
// queue to another in constant time (the input queue is merged under the queue
// mutex). A message is in at most one queue; the queue does not own it.
//
// Threads: none of its own; its owner guards it.
//
// Fatal: queueing a null message ("pMsg"); taking from an empty queue ("m_head").

#include <cstddef>

#include "ESS/Assert.h"
#include "iCore/MsgBase.h"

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
            return p;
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
        MsgBase* m_head = nullptr;
        MsgBase* m_tail = nullptr;
        size_t m_size = 0;
    };
}
