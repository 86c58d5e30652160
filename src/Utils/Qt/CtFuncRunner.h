#pragma once

// Runs functions on the thread that owns the runner. Emitting
// SignalRunAsync(fn), on any thread, queues fn to the runner's thread, whose
// Qt event loop then calls it; functions run in emission order. A function
// still queued when the runner is destroyed does not run.
//
//     UtilsQt::CtFuncRunner runner;              // on the target thread
//     Q_EMIT runner.SignalRunAsync(fn);          // from anywhere
//
// The function travels as a Qt meta-type, registered under the name
// "boost::function<void ()>" at start-up (deferred initialisation, priority 0)
// and, at the latest, by the first runner.
//
// Threads: create and destroy the runner on its own thread, which needs an
// event loop; emitting is safe on any thread while the runner lives.
//
// Fatal: a queued call reaching a runner whose detector says it is dead
// ("Zombie detected! ..."); an empty function ("boost::bad_function_call").

#include <QObject>

#include <boost/function.hpp>

#include "Utils/Memory/ZombieDetector.h"

namespace UtilsQt
{
    class CtFuncRunner : public QObject
    {
        Q_OBJECT

    public:
        CtFuncRunner();

    Q_SIGNALS:
        void SignalRunAsync(boost::function<void()> fn);

    private:
        void Run(const boost::function<void()>& fn);

        Utils::ZombieDetector m_zombie{"UtilsQt::CtFuncRunner"};
    };
}
