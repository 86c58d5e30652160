#pragma once

// The session transport as its owner sees it: a connection carries one
// session at a time between two peers over a packet channel that may cut and
// join its bytes. The owner implements IStl2Owner and hands the connection an
// IStlTransport; the connection implements IStlTransport2Owner toward that
// transport.
//
// Threads: every call of the three interfaces runs on the connection's
// message thread. StlStats is a plain value, copied out of the connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "QmMeta/SmartEnum.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Base/ComparableT.h"
#include "Utils/Base/Statistics.h"
#include "Utils/Memory/ByteArray.h"

namespace QmLogV2
{
    class Log;
}

namespace SessTranspLayer
{
    // The sender's id in every packet; distinct from session ids and packet
    // numbers so that the three cannot be swapped by accident.
    class SrcId
    {
    public:
        explicit SrcId(std::uint64_t value = 0) : m_value(value) {}

        std::uint64_t Value() const { return m_value; }

        bool operator==(SrcId other) const { return m_value == other.m_value; }
        bool operator!=(SrcId other) const { return m_value != other.m_value; }

    private:
        std::uint64_t m_value;
    };

    struct StlConnectionParam
    {
        // 1: client; any other value: server.
        int m_mode = 1;
        // The largest piece handed to IStlTransport::Send; longer packets
        // are sliced. At least 1.
        std::size_t m_maxPacketSize = 1;
        // Times in milliseconds, each from 1 to 1296000000 (the timers' range).
        std::uint32_t m_respTimeoutMs = 0;
        // The client's ping period; the server's watch is m_respTimeoutMs + this.
        std::uint32_t m_pingIntervalMs = 0;
        // How long an unfinished packet may wait for its next bytes: an open
        // session then closes (dcPacketRecvTimeout), elsewhere the packet is
        // dropped; none means without limit.
        boost::optional<std::uint32_t> m_fragmentationTimeoutMs;
    };

    class DiscCause : public Utils::ComparableT<DiscCause>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(DiscCause, (dcTranspErr, 0), (dcWrongHeader, 1), (dcBadPacket, 2),
                               (dcPacketRecvTimeout, 3), (dcRspTimeout, 4), (dcDiscRemote, 5), (dcDiscByUser, 6))
    };

    // Implemented by the owner. srcId is always the connection's own source
    // id, so one owner can tell several connections apart.
    class IStl2Owner : public Utils::IBasicInterface
    {
    public:
        virtual void Connected(SrcId srcId) = 0;
        virtual void ReceiveData(const Utils::ByteArray& data, SrcId srcId) = 0;
        virtual void Disconnected(DiscCause cause, SrcId srcId) = 0;
    };

    class IStlTransport2Owner;

    // Implemented by the lower transport. The connection registers itself
    // once with SetUser while it is built, asks IsConnected once, and hands
    // every packet or slice to Send without waiting for a result.
    class IStlTransport : public Utils::IBasicInterface
    {
    public:
        virtual bool IsConnected() const = 0;
        virtual void SetUser(IStlTransport2Owner& user) = 0;
        virtual void Send(const Utils::ByteArray& data) = 0;
    };

    // Implemented by the connection. The transport calls it on the
    // connection's thread, never from inside its own Send, and never with an
    // empty chunk.
    class IStlTransport2Owner : public Utils::IBasicInterface
    {
    public:
        virtual void OnConnected() = 0;
        virtual void OnDataReceived(const Utils::ByteArray& chunk) = 0;
        virtual void OnError(const std::wstring& text) = 0;
    };

    struct StlStats
    {
        using Element = Utils::StatisticElement<int, std::int64_t, std::uint32_t>;

        explicit StlStats(int maxPacket);
        StlStats(const StlStats&) = default;
        StlStats& operator=(const StlStats&) = default;

        // "max packet 4096 bytes; sessions 0; send N/A; recv N/A"
        std::string ToString() const;

        // "N/A" for an element that counted nothing, else
        // "count 2, total 9.8Kbytes, avg 4.9Kbytes" (sizes in 1024 steps).
        static std::string ToStr(const Element& e);

        int m_maxPacket;
        // Sessions opened: each one a client starts, each cmdConnect a server takes up.
        int m_sessions = 0;
        // Whole serialized packets built for sending, before any slicing.
        Element m_send;
        // Chunks as the transport delivered them.
        Element m_recv;
    };

    // ---- StlConnection (the facade class) follows here. ----

    class StlConnectionImpl;

    // One end of a session-transport connection, client (m_mode 1) or
    // server. A client starts a session by itself as soon as its thread runs
    // its queue (or when the transport connects), keeps it alive with pings
    // and opens a new one after time-outs and packet errors; it never
    // reconnects by itself after the peer's or its owner's disconnect. The
    // owner hears Connected (posted, so IsConnected() is already true), each
    // cmdData received, and Disconnected with the cause of every closed
    // session. A session that closes before its posted Connected has run is
    // reported by Disconnected alone, like one that never opened: Connected
    // never follows the Disconnected of its session.
    //
    // Ownership: the owner and the transport must outlive the connection.
    // A new source id needs a new connection.
    //
    // Threads: constructed, called and destroyed on one message thread; the
    // transport calls back and the timers run there. The owner must not call
    // Connect, Disconnect or Send from inside ReceiveData or Disconnected
    // (the machine is running a handler then: fatal "FSM recursive!"); it
    // posts such reactions to its thread.
    //
    // Fatal: times outside 1..1296000000 ms (the ping interval plus the
    // answer time-out included) or a maximum packet size of 0;
    // GetRawPacketToSend without a session ("m_currSession").
    class StlConnection
    {
    public:
        // Takes a source id, registers with the transport (SetUser) and, for
        // a client, posts its first event. parentLog holds the connection's
        // own log ("StlClient" or "StlServer").
        StlConnection(const StlConnectionParam& param, QmLogV2::Log& parentLog, IStl2Owner& owner,
                      IStlTransport& transport);
        // Sends nothing and does not call the owner; the peer closes its side
        // by its own time-outs.
        ~StlConnection();

        StlConnection(const StlConnection&) = delete;
        StlConnection& operator=(const StlConnection&) = delete;

        SrcId GetSrcId() const;
        // The session is open (stConnected).
        bool IsConnected() const;
        // A client without a session starts one; elsewhere only recorded.
        void Connect();
        // One cmdData packet while the session is open; otherwise a warning
        // and the bytes are dropped.
        void Send(const Utils::ByteArray& data);
        // An open session sends cmdDisc and waits for cmdDisconnected;
        // elsewhere only recorded.
        void Disconnect();
        StlStats GetStats() const;
        // The wire bytes of the session's next cmdData packet, neither sent
        // nor counted. It takes the session's next number: the caller puts
        // the bytes on the wire in order with the connection's own packets,
        // or the peer rejects the next packet as out of sequence.
        Utils::ByteArray GetRawPacketToSend(const Utils::ByteArray& data);

    private:
        std::unique_ptr<StlConnectionImpl> m_impl;
    };
}
