/*
 * Runs queued functions in push order from the event loop, one per timer shot. Push arms the
 * zero-interval single-shot timer, and OnTimer re-arms it while items remain, so other events get
 * a turn in between.
 */
#include "Utils/Qt/QObjectQueue.h"

#include <algorithm>

#include "ESS/Assert.h"

namespace UtilsQt
{
    QObjectQueue::QObjectQueue()
    {
        m_timer.setSingleShot(true);
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, this, &QObjectQueue::OnTimer);
    }

    QObjectQueue::~QObjectQueue()
    {
        m_thread.Assert();
    }

    void QObjectQueue::Push(const boost::function<void()>& fn, const void* tag)
    {
        m_thread.Assert();
        ESS_ASSERT(fn);
        m_items.push_back(QQueueItem{fn, tag});
        if (!m_timer.isActive())
            m_timer.start();
    }

    // Returns how many waiting items were dropped; an item already running has left the queue and
    // is not counted.
    std::size_t QObjectQueue::Cancel(const void* tag)
    {
        m_thread.Assert();
        const std::size_t before = m_items.size();
        m_items.erase(
            std::remove_if(m_items.begin(), m_items.end(), [tag](const QQueueItem& item) { return item.m_tag == tag; }),
            m_items.end());
        return before - m_items.size();
    }

    std::size_t QObjectQueue::Size() const
    {
        m_thread.Assert();
        return m_items.size();
    }

    void QObjectQueue::OnTimer()
    {
        // Cancel leaves the timer running, so it can fire on an emptied queue.
        if (m_items.empty())
            return;

        // Taken off before it runs: the item may push or cancel items, or
        // destroy the queue, so nothing of ours is touched after the call.
        boost::function<void()> fn;
        fn.swap(m_items.front().m_fn);
        m_items.pop_front();
        // Re-armed before the call, so the remaining items still run if fn throws.
        if (!m_items.empty())
            m_timer.start();
        fn();
    }
}
