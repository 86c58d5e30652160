#pragma once

// A chain of hooks behind Qt's one process-wide message handler. Each
// QtMsgHandler object adds its hook at the end of the chain for as long as it
// lives. Every Qt message (from any thread) walks the chain from the oldest
// hook to the newest, until a hook answers anything but Continue. While at
// least one hook is registered the handler that Qt had before never sees a
// message; with none left it gets them again. The first QtMsgHandler installs
// the chain with Qt for the rest of the process.
//
// Threads: objects may be created and destroyed on any thread. Registration,
// removal and every walk run under the process-wide recursive lock
// (Utils::GlobalMutextLock), so hooks run one at a time; the lock is
// recursive, so a hook may take it again. A hook may emit Qt messages, but Qt
// 5.15 does not hand a message emitted inside its handler to the handler
// again: it prints it to stderr itself. A hook must not create or destroy a
// QtMsgHandler. An exception thrown by a hook goes on into Qt's code.
//
// Fatal: an empty hook ("pOwner && fn"); Location() or Category() of a Msg
// without context ("m_pContext != 0").

#include <QString>
#include <QtGlobal>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

namespace Utils
{
    class QtMsgHandler : boost::noncopyable
    {
    public:
        enum HookResult
        {
            Stop = 0,     // the message goes no further
            Continue = 1, // on to the next hook
        };

        // One message as a hook sees it; valid only during the hook call.
        class Msg
        {
        public:
            Msg(QtMsgType type, const QMessageLogContext* pContext, const QString& text);

            QtMsgType Type() const { return m_type; }
            const QString& Text() const { return m_text; }
            // "file:line function", "file:line", "function" or empty, as the context has them.
            QString Location() const;
            // Empty when the context names no category.
            QString Category() const;

        private:
            QtMsgType m_type;
            const QMessageLogContext* m_pContext;
            QString m_text;
        };

        using CallbackFn = boost::function<HookResult(const Msg&)>;

        explicit QtMsgHandler(const CallbackFn& hook);
        ~QtMsgHandler();
    };
}
