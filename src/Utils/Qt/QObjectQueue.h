#pragma once

// A queue of functions run one at a time by the owning thread's Qt event
// loop: each timer tick takes the oldest item and runs it, so a long queue
// never blocks other events for more than one item. Every item carries a tag
// (any address, typically its producer's) with which the producer can drop
// its items that have not run yet.
//
// Ownership: the queue owns its items; destroying it destroys every queued
// item unrun, then its timer.
//
// Threads: confined to the creating thread, which needs an event loop.
//
// Fatal: use on another thread ("Current()"); an empty function ("fn").

#include <cstddef>
#include <deque>

#include <QObject>
#include <QTimer>

#include <boost/function.hpp>

#include "Utils/Threads/ThreadContextChecker.h"

namespace UtilsQt
{
    class QObjectQueue : public QObject
    {
        Q_OBJECT

    public:
        QObjectQueue();
        ~QObjectQueue() override;

        void Push(const boost::function<void()>& fn, const void* tag = nullptr);

        // Drops the queued items with this tag; returns how many.
        std::size_t Cancel(const void* tag);

        std::size_t Size() const;

    private:
        struct QQueueItem
        {
            boost::function<void()> m_fn;
            const void* m_tag;
        };

        void OnTimer();

        Utils::ThreadContextChecker m_thread;
        QTimer m_timer;                 // single shot, restarted while items remain
        std::deque<QQueueItem> m_items; // oldest first; declared after the timer, so destroyed before it
    };
}
