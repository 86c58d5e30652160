#pragma once

// A packet channel under the session transport: the plug-in's virtual
// channel, the session side's channel, or a test stand-in.
//
// Contract of every implementation:
// - events reach the listener on the message thread the transport was made
//   for, never from inside `SendPacket`;
// - `Start()` is answered later by `OnConnected(true, maxPacketSize)` once the
//   channel is usable; a channel that can be lost reports
//   `OnConnected(false, 0)` and later `OnConnected(true, ...)` again;
// - `SendPacket` calls `onDone` exactly once (possibly before it returns);
//   `onDone` is required. Callers send no packet longer than the last
//   reported maximum.

#include <memory>

#include <boost/function.hpp>

#include "Utils/Base/BasicInterface.h"
#include "Utils/Memory/ByteArray.h"
#include "VdiCommon/SendDataRes.h"

namespace iCore
{
    class MsgThread;
}

namespace QmLogV2
{
    class Log;
}

namespace VdiCommon
{
    class ILowLevelTransport : public Utils::IBasicInterface
    {
    public:
        virtual void SendPacket(Utils::ByteArray const& data, boost::function<void(SendDataRes const&)> const& onDone) = 0;
        virtual void Start() = 0;
    };

    class ILowLevelTransportEvents : public Utils::IBasicInterface
    {
    public:
        virtual void OnConnected(bool connected, unsigned long maxPacketSize) = 0;
        virtual void OnDataRecv(Utils::ByteArray const& data) = 0;
    };

    // What a low-level transport factory gets; the caller keeps all three
    // alive for the life of the transport.
    struct LlEnvToCreate
    {
        iCore::MsgThread& thread;
        QmLogV2::Log& log;
        ILowLevelTransportEvents& events;
    };

    // Empty result: no transport can be made.
    using TranspCreationFunc = boost::function<std::unique_ptr<ILowLevelTransport>(LlEnvToCreate const&)>;
}
