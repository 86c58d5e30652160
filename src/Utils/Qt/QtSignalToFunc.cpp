/*
 * Ties a signal, looked up by its bare name, to a stored function. The constructor checks its
 * arguments, finds the signal and its own OnAction through FindMethod, and joins them with a
 * queued connection; OnAction then calls the function.
 */
#include "Utils/Qt/QtSignalToFunc.h"

#include <QMetaObject>

#include "ESS/Assert.h"

namespace Utils
{
    QtSignalToFunc::QtSignalToFunc(QObject& source, const std::string& signalMethod, const boost::function<void()>& fn)
        : m_fn(fn)
    {
        ESS_ASSERT(m_fn);
        ESS_ASSERT(!signalMethod.empty());

        // OnAction takes no arguments, and Qt lets a slot take fewer than the signal sends, so it
        // fits any signal.
        const QMetaMethod slot = FindMethod(*this, "OnAction");
        const QMetaMethod signal = FindMethod(source, signalMethod);
        m_connection = QObject::connect(&source, signal, this, slot, Qt::QueuedConnection);
        ESS_ASSERT(m_connection);
    }

    QMetaMethod QtSignalToFunc::FindMethod(const QObject& obj, const std::string& name)
    {
        const QMetaObject* p = obj.metaObject();
        ESS_ASSERT(p != 0);

        const QByteArray wanted = QByteArray::fromStdString(name);
        QMetaMethod found;
        bool foundAny = false;
        for (int i = 0; i < p->methodCount(); ++i)
        {
            const QMetaMethod m = p->method(i);
            ESS_ASSERT(m.isValid());
            if (m.name() != wanted)
                continue;
            // The search goes on after a match so that an overload is reported instead of the
            // first one being picked silently.
            if (foundAny)
                ESS_HALT("Duplicate method: " + name);
            found = m;
            foundAny = true;
        }
        if (!foundAny)
            ESS_HALT("Method not found: " + name);
        return found;
    }

    void QtSignalToFunc::OnAction()
    {
        m_fn();
    }
}
