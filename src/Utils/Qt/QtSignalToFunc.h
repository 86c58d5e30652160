#pragma once

// Forwards a named signal of a Qt object to a function. The function runs
// later, on the thread that owns the forwarder (its creator's), from that
// thread's Qt event loop: the connection is queued, also when the signal is
// emitted on that same thread. Destroying the forwarder ends the forwarding.
//
//     Utils::QtSignalToFunc onTimeout(timer, "timeout", boost::bind(&Foo::OnTimeout, this));
//
// Ownership: the forwarder does not own the source; it has no Qt parent.
// Signal arguments are dropped, but Qt still has to queue them, so their
// types must be registered meta-types.
//
// Threads: create and destroy on the owning thread, which needs an event loop.
//
// Fatal: an empty function ("m_fn"); an empty signal name
// ("!signalMethod.empty()"); a name the source's class does not have
// ("Method not found: <name>") or has twice, overloads and default arguments
// included ("Duplicate method: <name>"); a connection Qt refuses ("m_connection").

#include <string>

#include <QMetaMethod>
#include <QObject>

#include <boost/function.hpp>

namespace Utils
{
    class QtSignalToFunc : public QObject
    {
        Q_OBJECT

    public:
        QtSignalToFunc(QObject& source, const std::string& signalMethod, const boost::function<void()>& fn);

        // The one method of obj's class (inherited ones included) whose bare
        // name is name, compared byte for byte.
        static QMetaMethod FindMethod(const QObject& obj, const std::string& name);

    private Q_SLOTS:
        void OnAction();

    private:
        boost::function<void()> m_fn;
        QMetaObject::Connection m_connection;
    };
}
