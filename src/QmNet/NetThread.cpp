#include "QmNet/NetThread.h"

#include <algorithm>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "Utils/Text/StringConv.h"

namespace QmNet
{
    namespace
    {
        struct Globals
        {
            Platform::Mutex m_mutex;
            std::unique_ptr<NetThread> m_service; // guarded by m_mutex; deleted at exit when still running
            bool m_onceCreated = false;           // guarded by m_mutex

            // Held while ManualShutdown calls the clients, and while one is
            // added or removed; taken before m_mutex, never after it.
            Platform::Mutex m_clientsMutex;
            std::vector<INetShutdownClient*> m_clients; // guarded by m_clientsMutex
        };

        Globals& G()
        {
            static Globals g;
            return g;
        }

        // The network thread's event loop, or null with the reason. The loop
        // makes its own descriptors (epoll, eventfd, timerfd) with its first
        // I/O object and throws when the process has none left; made here,
        // before the thread starts, that reaches the caller of Instance()
        // instead of ending the process from a handler on the thread.
        std::unique_ptr<boost::asio::io_context> MakeEventLoop(std::string& error)
        {
            auto loop = std::make_unique<boost::asio::io_context>();
            try
            {
                const boost::asio::steady_timer firstObject(*loop);
            }
            catch (const boost::system::system_error& e)
            {
                error = e.what();
                return nullptr;
            }
            return loop;
        }
    }

    NetThread::NetThread(std::unique_ptr<boost::asio::io_context> loop)
        : Platform::Thread("NetThread", 0),
          m_loop(std::move(loop)),
          m_startEvent(boost::make_shared<Utils::ThreadSyncEvent>(true)),
          m_log(QmLogV2::RootNode(), "NetThread", false, QmLogV2::ChildrenDetach::Forbidden)
    {
        Start(InheritPriority);
        m_startEvent->Wait(Utils::ThreadSyncEvent::c_waitForever);
        const std::lock_guard<Platform::Mutex> lock(m_ioMutex);
        ESS_ASSERT(m_pIoService != 0);
    }

    NetThread::~NetThread()
    {
        {
            const std::lock_guard<Platform::Mutex> lock(m_ioMutex);
            if (m_pIoService != nullptr)
                m_pIoService->stop();
        }
        Wait();
    }

    Utils::SafeRef<NetThread> NetThread::Instance()
    {
        Globals& g = G();
        std::string startError;
        bool started = true;
        {
            const std::lock_guard<Platform::Mutex> lock(g.m_mutex);
            if (!g.m_service && !g.m_onceCreated)
            {
                // Without its event loop no thread is started: the next
                // Instance() tries again.
                std::unique_ptr<boost::asio::io_context> loop = MakeEventLoop(startError);
                started = static_cast<bool>(loop);
                if (started)
                {
                    g.m_service.reset(new NetThread(std::move(loop)));
                    g.m_onceCreated = true;
                }
            }
            if (started)
            {
                NetThread* const g_service = g.m_service.get();
                ESS_ASSERT(g_service && "Get NetThread instance after destroy");
                // Made under the lock, so that a concurrent shutdown sees the reference.
                return Utils::SafeRef<NetThread>(g_service, g_service);
            }
        }
        // Raised outside the lock: the exception hooks may log, and a log
        // output may want the network thread.
        ESS_THROW(StartError, L"Network thread cannot start: " + Utils::LocaleStringToUnicode(startError));
    }

    void NetThread::ManualShutdown(bool allowRecreate)
    {
        Globals& g = G();
        const std::lock_guard<Platform::Mutex> clientsLock(g.m_clientsMutex);
        bool running = false;
        {
            const std::lock_guard<Platform::Mutex> lock(g.m_mutex);
            running = static_cast<bool>(g.m_service);
        }
        if (running)
        {
            for (INetShutdownClient* pClient : g.m_clients)
                pClient->ReleaseSockets();
        }
        std::unique_ptr<NetThread> dying;
        {
            const std::lock_guard<Platform::Mutex> lock(g.m_mutex);
            dying = std::move(g.m_service);
            if (allowRecreate)
                g.m_onceCreated = false;
            // Deleted under the lock: a concurrent Instance() waits for the
            // end instead of getting a dying thread.
            dying.reset();
        }
    }

    void NetThread::AddShutdownClient(INetShutdownClient* pClient)
    {
        ESS_ASSERT(pClient != nullptr);
        Globals& g = G();
        const std::lock_guard<Platform::Mutex> lock(g.m_clientsMutex);
        g.m_clients.push_back(pClient);
    }

    void NetThread::RemoveShutdownClient(INetShutdownClient* pClient)
    {
        Globals& g = G();
        const std::lock_guard<Platform::Mutex> lock(g.m_clientsMutex);
        g.m_clients.erase(std::remove(g.m_clients.begin(), g.m_clients.end(), pClient), g.m_clients.end());
    }

    boost::asio::io_context& NetThread::GetIoService()
    {
        const std::lock_guard<Platform::Mutex> lock(m_ioMutex);
        ESS_ASSERT(m_pIoService);
        return *m_pIoService;
    }

    bool NetThread::InNetThread() const
    {
        return getID() == GetCurrentThreadID();
    }

    void NetThread::OnServiceStarted(boost::asio::io_context* pIoService)
    {
        {
            const std::lock_guard<Platform::Mutex> lock(m_ioMutex);
            m_pIoService = pIoService;
        }
        Utils::ThreadSyncEvent::Ready(m_startEvent);
    }

    void NetThread::run()
    {
        // Owned here, so that it goes on this thread with what is queued.
        const std::unique_ptr<boost::asio::io_context> loop = std::move(m_loop);
        boost::asio::io_context& ioService = *loop;
        auto work = boost::asio::make_work_guard(ioService);
        boost::asio::post(ioService, [this, &ioService]() { OnServiceStarted(&ioService); });
        try
        {
            ioService.run();
        }
        catch (const std::exception& e)
        {
            ESS_HALT(std::string("Type=") + typeid(e).name() + " " + e.what());
        }
        catch (...)
        {
            ESS_HALT("Unknown exception");
        }
        {
            const std::lock_guard<Platform::Mutex> lock(m_ioMutex);
            m_pIoService = nullptr;
        }
        work.reset();
        // The io_context goes at the end of the scope with every handler
        // still queued, none of them called.
    }
}
