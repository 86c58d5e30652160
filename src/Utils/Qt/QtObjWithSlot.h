#pragma once

// A Qt object whose one slot, Slot(), calls a function: a receiver for
// connections made by signature (signal/slot names) that must reach plain code.
//
// Threads: the slot runs on the thread that owns the object (Qt affinity).
//
// Fatal: Slot() with an empty function ("boost::bad_function_call").

#include <QObject>

#include <boost/function.hpp>

namespace Utils
{
    class QtObjWithSlot : public QObject
    {
        Q_OBJECT

    public:
        explicit QtObjWithSlot(const boost::function<void()>& fn);

    public Q_SLOTS:
        void Slot();

    private:
        boost::function<void()> m_fn;
    };
}
