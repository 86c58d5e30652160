#pragma once

// Shared pieces of the network tests: a running message thread that owns the
// sockets under test, event journals that tests wait on, and users of the
// socket interfaces that write every event into a journal.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "QmNet/BlockedCreate.h"
#include "QmNet/TcpSocket.h"
#include "QmNet/TcpSocketServer.h"
#include "QmNet/UdpSocket.h"
#include "Utils/Memory/SafeRef.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "RawSockets.h"

// Events in arrival order; tests wait for a count.
class Journal
{
public:
    void Add(const std::string& s)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(s);
        }
        m_condition.notify_all();
    }

    // False when fewer than n came within the safety limit.
    bool WaitCount(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, std::chrono::milliseconds(RawNet::c_safetyMs),
                                    [&]() { return m_items.size() >= n; });
    }

    std::vector<std::string> Items()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }

    std::size_t Count(const std::string& s)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const auto& item : m_items)
            n += (item == s) ? 1 : 0;
        return n;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition; // bound to m_mutex
    std::vector<std::string> m_items;    // guarded by m_mutex
};

// The owner's message thread of the sockets under test.
class OwnerThread
{
public:
    OwnerThread() : m_thread("NetOwner", Platform::Thread::NormalPriority, true, 0) {}

    iCore::MsgThread& Thread() { return m_thread; }

    // Runs fn there and waits for it.
    void Run(const std::function<void()>& fn) { ASSERT_TRUE(iCore::MsgThreadFnBlocked(m_thread, fn)); }

private:
    iCore::MsgThread m_thread;
};

// Everything the network thread has queued so far has run, and so has
// everything it posted to owner meanwhile.
inline void Drain(OwnerThread& owner)
{
    QmNet::RunBlocked().Run([]() {});
    owner.Run([]() {});
}

inline std::string Text(const Utils::ByteArray& data)
{
    return std::string(reinterpret_cast<const char*>(data.Data()), data.Size());
}

// Events of TCP sockets: "connected", "sent", "data:<bytes>", "error:<code>".
class TcpUser : public virtual Utils::SafeRefServer, public QmNet::ITcpSocketToUser
{
public:
    Utils::SafeRef<QmNet::ITcpSocketToUser> Ref() { return Utils::SafeRef<QmNet::ITcpSocketToUser>(this, this); }

    void Connected(const QmNet::SocketIdBase*) override { journal.Add("connected"); }
    void AllDataSent(const QmNet::SocketIdBase*) override { journal.Add("sent"); }
    void ReceiveData(boost::shared_ptr<QmNet::SocketData> data) override
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_chunks.push_back(Text(data->bytes));
            m_peer = data->peerAddr;
        }
        journal.Add("data:" + Text(data->bytes));
    }
    void Error(boost::shared_ptr<QmNet::SocketError> error) override
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_error = *error;
        }
        journal.Add("error:" + std::to_string(error->errCode));
    }

    std::vector<std::string> Chunks()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_chunks;
    }
    QmNet::SocketError LastError()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_error;
    }
    QmNet::HostAddr Peer()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_peer;
    }

    Journal journal;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_chunks;                       // guarded by m_mutex
    QmNet::SocketError m_error{nullptr, std::wstring(), 0}; // guarded by m_mutex
    QmNet::HostAddr m_peer;                                  // guarded by m_mutex
};
