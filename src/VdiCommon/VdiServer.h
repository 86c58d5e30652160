#pragma once

// The session side's channel transport: an ILowLevelTransport over a virtual
// channel opened from inside the VDI session through a handle that the
// embedding program supplies. The channel is polled on a thread of its own
// ("VdiSrvMsgThread"), reopened by itself after it closes, and reported as
// OnConnected(true, buffLen) / OnConnected(false, 0).
//
// Threads: CreateLowLevelTransport, every call of the transport, its
// destruction, all events and all send completions on `m_msgThread`. The
// channel handle and `m_createHandleCallback` are used on the polling thread
// only; `m_getVdiInfoCallback` is called once, inside CreateLowLevelTransport.
//
// Fatal: an empty callback in the environment ("m_getVdiInfoCallback",
// "m_createHandleCallback"); a second Start ("!m_runner"); a handle whose
// buffer length is 0 ("buffLen > 0").

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "QmMeta/SmartEnum.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Base/ComparableT.h"
#include "Utils/Memory/ByteArray.h"
#include "VdiCommon/LowLevelTransport.h"
#include "VdiCommon/SendDataRes.h"

namespace VdiCommon
{
    class VdiKind : public Utils::ComparableT<VdiKind>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(VdiKind, (Unknown, 0), (Citrix, 1))
    };

    // What the embedding program knows of the VDI session it runs in.
    struct VdiInfo
    {
        VdiKind m_kind;
        std::wstring m_sessionName;
        std::wstring m_clientName;
    };

    // An open virtual channel. Read is polled and must return promptly.
    class IChannelHandle : public Utils::IBasicInterface
    {
    public:
        struct ReadResult
        {
            // 0: read completed (`data` may be empty); 1: the channel is
            // closed; anything else: nothing to report.
            std::int32_t status = 2;
            Utils::ByteArray data;
        };

        // The largest packet in bytes; above 0.
        virtual std::size_t GetBuffLen() = 0;
        virtual ReadResult Read() = 0;
        virtual SendDataRes Write(Utils::ByteArray const& data) = 0;
    };

    // Opens the channel now; empty when it cannot be opened yet.
    using CreateChannelFn = boost::function<std::unique_ptr<IChannelHandle>(QmLogV2::Log&)>;

    // Filled by the caller and copied whole into the transport; the three
    // references must outlive it.
    struct VdiServerEnv
    {
        iCore::MsgThread& m_msgThread;
        QmLogV2::Log& m_log;
        ILowLevelTransportEvents& m_events;
        // Unset: not inside a VDI session.
        boost::function<boost::optional<VdiInfo>()> m_getVdiInfoCallback;
        CreateChannelFn m_createHandleCallback;

        // Fatal when a callback is empty.
        void AssertEmpty() const;
    };

    // Empty outside a VDI session, or when the transport cannot be built
    // (logged). The transport is not started.
    std::unique_ptr<ILowLevelTransport> CreateLowLevelTransport(VdiServerEnv const& env);
}
