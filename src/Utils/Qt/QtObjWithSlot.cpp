/*
 * Stores a function and runs it from the slot; an empty one is accepted at construction and caught
 * when the slot runs.
 */
#include "Utils/Qt/QtObjWithSlot.h"

#include "ESS/Assert.h"

namespace Utils
{
    QtObjWithSlot::QtObjWithSlot(const boost::function<void()>& fn) : m_fn(fn)
    {
    }

    void QtObjWithSlot::Slot()
    {
        ESS_ASSERT_CALLABLE(m_fn);
        m_fn();
    }
}
