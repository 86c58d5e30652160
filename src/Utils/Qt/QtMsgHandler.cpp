/*
 * Routes Qt's messages through a process-wide list of hooks kept by one internal Handler.
 * Constructing a QtMsgHandler adds an entry keyed by the object's address, and destroying it
 * removes that entry. Qt calls StaticHandle, which offers each message to the entries in order.
 * The list, the pointer to the Handler and every walk share one global mutex. The Handler stays
 * installed with Qt even when the list is empty.
 */
#include "Utils/Qt/QtMsgHandler.h"

#include <algorithm>
#include <vector>

#include "ESS/Assert.h"
#include "Utils/Threads/GlobalMutex.h"

namespace Utils
{
    namespace
    {
        class GlobalLock : boost::noncopyable
        {
        public:
            GlobalLock() { GlobalMutextLock(); }
            ~GlobalLock() { GlobalMutextUnlock(); }
        };

        class Handler;

        // Created by the first registration, never destroyed.
        Handler* g_pHandler = nullptr; // guarded by the global mutex

        class Handler : boost::noncopyable
        {
        public:
            static void Register(QtMsgHandler* pOwner, const QtMsgHandler::CallbackFn& fn)
            {
                {
                    GlobalLock lock;
                    if (g_pHandler == nullptr)
                        g_pHandler = new Handler();
                }

                ESS_ASSERT(pOwner && fn);

                // Taking the mutex a second time is enough: g_pHandler is never reset once set, so
                // it cannot vanish between the two locks.
                GlobalLock lock;
                g_pHandler->Add(pOwner, fn);
            }

            static void Unregister(QtMsgHandler* pOwner)
            {
                GlobalLock lock;
                ESS_ASSERT(g_pHandler != 0);
                g_pHandler->Remove(pOwner);
            }

        private:
            struct Item
            {
                QtMsgHandler* owner;
                QtMsgHandler::CallbackFn hook;
            };

            // The caller holds the global mutex, so a message that arrives
            // before g_pHandler is published waits for it.
            Handler() : m_prev(qInstallMessageHandler(&StaticHandle))
            {
                // qInstallMessageHandler returns Qt's default handler when no other was set.
                // StaticHandle relies on this and calls m_prev without a check.
                ESS_ASSERT(m_prev);
            }

            // The caller holds the global mutex.
            void Add(QtMsgHandler* pOwner, const QtMsgHandler::CallbackFn& fn)
            {
                const auto i = Find(pOwner);
                // An owner has at most one entry, which is why Remove can stop at the first match.
                ESS_ASSERT(i == m_list.end());
                m_list.push_back(Item{pOwner, fn});
            }

            // The caller holds the global mutex.
            void Remove(QtMsgHandler* pOwner)
            {
                const auto i = Find(pOwner);
                ESS_ASSERT(i != m_list.end());
                // Erasing keeps the order of the other entries but invalidates iterators. The
                // mutex is recursive, so it would not stop a hook from getting here on its own
                // thread in the middle of the walk in StaticHandle.
                m_list.erase(i);
            }

            std::vector<Item>::iterator Find(QtMsgHandler* pOwner)
            {
                ESS_ASSERT(pOwner != 0);
                return std::find_if(m_list.begin(), m_list.end(),
                                    [pOwner](const Item& item) { return item.owner == pOwner; });
            }

            static void StaticHandle(QtMsgType type, const QMessageLogContext& context, const QString& text)
            {
                // Held for the whole walk: once Unregister has returned, no other thread can still
                // be inside the removed hook.
                GlobalLock lock;
                ESS_ASSERT(g_pHandler);
                const std::vector<Item>& list = g_pHandler->m_list;
                // The previous handler stands in for an empty list and is not the end of the
                // chain: a message that every hook answers with Continue does not reach it.
                if (list.empty())
                {
                    g_pHandler->m_prev(type, context, text);
                    return;
                }
                for (const Item& item : list)
                {
                    // Type and text are copied into msg, but the context is only pointed to and
                    // belongs to Qt's call.
                    const QtMsgHandler::Msg msg(type, &context, text);
                    if (item.hook(msg) != QtMsgHandler::Continue)
                        break;
                }
            }

            std::vector<Item> m_list; // guarded by the global mutex, oldest first
            const QtMessageHandler m_prev;
        };
    }

    QtMsgHandler::Msg::Msg(QtMsgType type, const QMessageLogContext* pContext, const QString& text)
        : m_type(type), m_pContext(pContext), m_text(text)
    {
    }

    QString QtMsgHandler::Msg::Location() const
    {
        ESS_ASSERT(m_pContext != 0);
        QString result;
        // arg() with two strings fills both places in one pass, so a "%2" inside the file name is
        // left alone. Without a file the line number is dropped too.
        if (m_pContext->file != nullptr)
            result += QStringLiteral("%1:%2").arg(QString::fromUtf8(m_pContext->file), QString::number(m_pContext->line));
        if (m_pContext->function != nullptr)
        {
            if (!result.isEmpty())
                result += QLatin1Char(' ');
            result += QString::fromUtf8(m_pContext->function);
        }
        return result;
    }

    QString QtMsgHandler::Msg::Category() const
    {
        ESS_ASSERT(m_pContext != 0);
        if (m_pContext->category == nullptr)
            return QString();
        return QString::fromUtf8(m_pContext->category);
    }

    QtMsgHandler::QtMsgHandler(const CallbackFn& hook)
    {
        Handler::Register(this, hook);
    }

    QtMsgHandler::~QtMsgHandler()
    {
        Handler::Unregister(this);
    }
}
