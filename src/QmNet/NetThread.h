#pragma once

// NetThread: the one process-wide network thread. It runs one asio
// io_context; every socket operation of the system (resolving, connecting,
// accepting, reading, writing, datagrams) is an asynchronous operation of it,
// and every completion handler runs here. The sockets that users hold live on
// their owners' message threads and reach this thread through RunBlocked and
// BlockedCreate (BlockedCreate.h).
//
// Life: created by the first Instance() (which returns once the io_context
// runs), published through counted references, stopped only by
// ManualShutdown or at process exit. ManualShutdown(false) is final: any
// later Instance() is fatal. When the event loop cannot make its own
// descriptors (the process has none left) no thread is started: that
// Instance() throws StartError, and the next one tries again. Before the
// thread goes, ManualShutdown tells the registered shutdown clients
// (INetShutdownClient), which let go of their sockets while it waits; every
// other holder must have destroyed its sockets.
//
// Threads: Instance, ManualShutdown and the client registry from any thread
// but this one; GetIoService from any thread while the thread runs.
//
// Fatal: "m_pIoService != 0" (the io_context not published after the start);
// "m_pIoService" (GetIoService without a running io_context);
// "g_service && \"Get NetThread instance after destroy\"";
// "Type=<mangled type> <what>" and "Unknown exception" (an exception escaping
// a handler); the reference server's check when the thread is deleted while
// references to it remain.

#include <memory>

#include "ESS/Exception.h"
#include "Platform/Mutex.h"
#include "QmLogV2/Log.h"
#include "Platform/Thread.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Memory/SafeRef.h"
#include "Utils/Threads/ThreadSyncEvent.h"

namespace boost
{
    namespace asio
    {
        class io_context;
    }
}

namespace QmNet
{
    // A holder of sockets that can release them on request, so that the
    // network thread can be shut down while the holder itself lives on.
    class INetShutdownClient : public Utils::IBasicInterface
    {
    public:
        // Called by ManualShutdown on its caller's thread, before the network
        // thread is deleted; returns once the holder's sockets are gone. The
        // holder must not create sockets afterwards.
        virtual void ReleaseSockets() = 0;
    };

    class NetThread : public Platform::Thread, public virtual Utils::SafeRefServer
    {
    public:
        // "Network thread cannot start: " and the system's reason.
        class StartError : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        ~NetThread() override;

        // Throws StartError when a new thread cannot start.
        static Utils::SafeRef<NetThread> Instance();
        // Tells the shutdown clients, then stops and deletes the thread (if
        // any); with allowRecreate a later Instance() makes a new one.
        static void ManualShutdown(bool allowRecreate);

        // A client stays registered until removed; removing waits while
        // ManualShutdown is calling the clients.
        static void AddShutdownClient(INetShutdownClient* pClient);
        static void RemoveShutdownClient(INetShutdownClient* pClient);

        boost::asio::io_context& GetIoService();
        // True on the network thread itself.
        bool InNetThread() const;

    protected:
        void run() override;

    private:
        explicit NetThread(std::unique_ptr<boost::asio::io_context> loop);
        void OnServiceStarted(boost::asio::io_context* pIoService);

        // Made by the creator and handed to run(), which owns it from then on.
        std::unique_ptr<boost::asio::io_context> m_loop;
        boost::asio::io_context* m_pIoService = nullptr; // guarded by m_ioMutex
        boost::shared_ptr<Utils::ThreadSyncEvent> m_startEvent;
        // The thread's node in the log tree; the layer writes no records to it.
        QmLogV2::Log m_log;
        Platform::Mutex m_ioMutex;
    };
}
