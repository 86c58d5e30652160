#pragma once

// The owner-thread side of a TCP connection: the interfaces a socket offers
// (ITcpSocket) and a user implements (ITcpSocketToUser), the event records
// shared with the UDP socket, the socket identity, and TcpSocketBase with its
// connection state and its event queue.
//
// Events come from the implementation object on the network thread and are
// queued to the owner's message thread with the queue's generation number;
// Disconnect (and every error) replaces the implementation object and then
// raises the generation, so no event of an abandoned connection ever reaches
// the user.
//
// Threads: the socket, its state and its user on the owner's thread only; the
// relays (the ITcpSocketToUser part) on the network thread, where they only
// read the generation and post.
//
// Fatal: "Wrong state. Expected <st> Current <st>" (an operation in the wrong
// state); "Wrong state. Current stDisc" (an error event while disconnected);
// "m_pObserver != 0" (an event without user).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "QmNet/HostAddr.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Memory/ByteArray.h"
#include "iCore/MsgObject.h"

namespace QmNet
{
    // A socket's identity is the address of this part of it.
    class SocketIdBase
    {
    };

    using SocketId = const SocketIdBase*;

    struct SocketData
    {
        SocketData(const SocketIdBase* id, const HostAddr& peer, const Utils::ByteArray& data)
            : sockId(id), peerAddr(peer), bytes(data)
        {
        }

        const SocketIdBase* sockId;
        // TCP: the peer at this read; UDP: the datagram's source (empty for source port 0).
        HostAddr peerAddr;
        Utils::ByteArray bytes;
    };

    struct SocketError
    {
        SocketError(const SocketIdBase* id, const std::wstring& text, int code)
            : sockId(id), errText(text), errCode(code)
        {
        }

        const SocketIdBase* sockId;
        // The system's message in the locale's language, or the layer's own English text.
        std::wstring errText;
        // The value within the error's category; -1 for the layer's own texts.
        int errCode;
    };

    class ITcpSocket : public Utils::IBasicInterface
    {
    public:
        virtual void ConnectToHost(const HostAddr& addr) = 0;
        virtual void SendData(const Utils::ByteArray& data) = 0;
        virtual HostAddr LocalHostInf() const = 0;
        virtual HostAddr PeerHostInf() const = 0;
        virtual bool IsConnected() const = 0;
        virtual SocketId Id() const = 0;
        virtual void Disconnect() = 0;
    };

    class ITcpSocketToUser : public Utils::IBasicInterface
    {
    public:
        virtual void Connected(const SocketIdBase* id) = 0;
        virtual void AllDataSent(const SocketIdBase* id) = 0;
        virtual void ReceiveData(boost::shared_ptr<SocketData> data) = 0;
        virtual void Error(boost::shared_ptr<SocketError> error) = 0;
    };

    class TcpSocketBase : public ITcpSocket, public SocketIdBase, public ITcpSocketToUser, boost::noncopyable
    {
    public:
        enum ConnectionState
        {
            stDisc = 0,
            stGoesConn = 1,
            stConn = 2,
        };

        // The owner's side of the event queue.
        class MsgQueue : public iCore::MsgObject
        {
        public:
            explicit MsgQueue(iCore::MsgThread& thread);

            // Any thread: fn runs on the owner's thread unless the generation
            // changed in between.
            void PutMsg(const boost::function<void()>& fn);
            void NextGeneration();

        private:
            // Raised on the owner's thread, read on the network thread; only
            // equality matters, so wrap-around is harmless. Release on raise,
            // acquire on read: a post that sees the new value comes from the
            // new implementation object.
            std::atomic<std::uint32_t> m_generation{0};
        };

        TcpSocketBase(iCore::MsgThread& thread, ConnectionState state);
        ~TcpSocketBase() override;

        void ConnectToHost(const HostAddr& addr) override;
        void SendData(const Utils::ByteArray& data) override;
        HostAddr LocalHostInf() const override;
        HostAddr PeerHostInf() const override;
        bool IsConnected() const override;
        SocketId Id() const override;
        void Disconnect() override;

        // Drops every event queued so far.
        void CleanQueue();

        void AssertState(ConnectionState expected) const;
        static std::string ResolveState(ConnectionState state);

    protected:
        void SetUser(ITcpSocketToUser& user);
        ITcpSocketToUser& User();
        void ChangeState(ConnectionState state);

        // A fresh, unconnected implementation object in place of the current one.
        virtual void ResetImpl() = 0;
        virtual ITcpSocket& GetImpl() = 0;
        virtual const ITcpSocket& GetImpl() const = 0;

    private:
        // The relays, on the network thread.
        void Connected(const SocketIdBase* id) override;
        void AllDataSent(const SocketIdBase* id) override;
        void ReceiveData(boost::shared_ptr<SocketData> data) override;
        void Error(boost::shared_ptr<SocketError> error) override;

        // Their work, on the owner's thread.
        void OnConnected(const SocketIdBase* id);
        void OnAllDataSent(const SocketIdBase* id);
        void OnReceiveData(const boost::shared_ptr<SocketData>& data);
        void OnError(const boost::shared_ptr<SocketError>& error);

        ConnectionState m_state;
        ITcpSocketToUser* m_pObserver = nullptr;
        std::unique_ptr<MsgQueue> m_queue;
    };
}
