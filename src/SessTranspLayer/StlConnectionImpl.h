#pragma once

// One end of a session-transport connection, client or server, behind the
// StlConnection facade. A client opens sessions with cmdConnect, keeps them
// alive with pings and opens a new session by itself after time-outs and
// packet errors; a server accepts sessions and watches the client's pings.
// Both carry user data, answer the peer's cmdDisc and report every closed
// session to the owner with its cause. The behaviour is a table-driven state
// machine; received chunks go through the connection's stream parser and the
// session's checks (session id, source id, packet number) before they become
// events.
//
// Ownership: the facade owns the implementation; the owner and the transport
// are referenced and must outlive it.
//
// Threads: bound to the message thread it is constructed on. Every call, the
// transport's callbacks, the timers and the posted events run there; nothing
// is locked. Destruction sends nothing and does not call the owner.
//
// Fatal: times outside 1..1296000000 ms or a maximum packet size of 0 at
// construction; "!m_currSession" (a client session started while one
// exists); "IsClientMode()" (the client's recovery on a server);
// "m_currSession" (a packet built without a session); the owner feeding the
// machine from inside ReceiveData or Disconnected ("FSM recursive!").

#include <cstdint>
#include <memory>
#include <string>

#include "QmLogV2/Log.h"
#include "QmLogV2/Tag.h"
#include "QmMeta/SmartEnum.h"
#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/StlPacket.h"
#include "Utils/Base/ComparableT.h"
#include "Utils/Base/Fsm.h"
#include "Utils/Memory/ByteArray.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimerEx.h"

namespace SessTranspLayer
{
    class StlConnectionImpl : public IStlTransport2Owner, public iCore::MsgObject
    {
    public:
        class St : public Utils::ComparableT<St>, public QmMeta::SmartEnum
        {
            QMMETA_SMART_ENUM_BODY(St, (stInitialCli, 0), (stInitialSrv, 1), (stWaitConnected, 2), (stConnected, 3),
                                   (stWaitDisc, 4), (stWaitTranspCli, 5))
        };

        // Root of the machine's events; the events themselves are private to
        // the implementation file.
        class EvBase;

        StlConnectionImpl(const StlConnectionParam& param, QmLogV2::Log& parentLog, IStl2Owner& owner,
                          IStlTransport& transport);
        ~StlConnectionImpl() override;

        SrcId GetSrcId() const { return SrcId(m_srcId); }
        // Exactly in stConnected.
        bool IsConnected() const;
        StlStats GetStats() const { return m_stats; }

        void Connect();
        void Disconnect();
        // One cmdData packet in stConnected; elsewhere a warning and nothing sent.
        void Send(const Utils::ByteArray& data);

        // The wire bytes of the session's next packet; takes its number.
        Utils::ByteArray GetRawPacketToSend(const Utils::ByteArray& data, StlCmd::EnumType cmd, bool log);

        // IStlTransport2Owner
        void OnConnected() override;
        void OnDataReceived(const Utils::ByteArray& chunk) override;
        void OnError(const std::wstring& text) override;

    private:
        struct Session;
        class SessionEnv;
        using Machine = Utils::Fsm<EvBase, St::EnumType>;

        bool IsClientMode() const { return m_param.m_mode == 1; }
        std::string StateName() const;
        void AddDirections();

        // Recorded on "FsmEv", then fed at once / from the own queue.
        void FeedEvent(const EvBase& ev);
        void AsyncFsmEvent(const std::shared_ptr<EvBase>& ev);
        void FsmNoEvent(const EvBase& ev);
        void FsmChangeState(St::EnumType oldState, St::EnumType newState);

        // Handlers.
        void StartCliSession();
        void CliConnected();
        void CliStartPing();
        void AsyncNotifyConnected();
        void SrvConnected();
        void SrvStartWatchPingRx();
        void SrvSendPong_UpdateTimeout();
        void BeginDiscFlow();
        void DiscByRemote();
        void CorrectCloseSession();
        void ProcessRxData(const Utils::ByteArray& data);
        void CloseSession(DiscCause cause);
        void CliRestartOrRetrySession(DiscCause cause);
        void CloseSessionImpl(DiscCause cause);

        // Packet exchange.
        void SendCmd(StlCmd::EnumType cmd, const Utils::ByteArray& data);
        void SegSend2Transport(const Utils::ByteArray& raw);
        // The fragmentation time-out counts from the last chunk (or state
        // change) that left a packet unfinished. Such a chunk only notes its
        // tick: the timer is armed at most once, and when it fires it waits
        // on for what is left of the time-out from that tick. Restarting it
        // for every chunk cost a timer run per frame, which a channel pouring
        // frames in cannot afford.
        void CountFragTimeFromNow();
        std::uint32_t TimerNow();
        void OnFragTimer();
        void FragmentationTimeout();
        void ProcessPacket(const StlPacket& p);
        bool VerifyPacket(const StlPacket& p);
        bool CliPrcInitialPacket(const StlPacket& p);
        bool SrvPrcInitialPacket(const StlPacket& p);
        void Packet2Event(const StlPacket& p);
        void FeedError(DiscCause::EnumType cause);

        const StlConnectionParam m_param;
        const std::uint64_t m_srcId;
        IStl2Owner& m_owner;
        IStlTransport& m_transport;
        StlStats m_stats;
        QmLogV2::Log m_log;
        const QmLogV2::Tag m_tagPacket;
        const QmLogV2::Tag m_tagState;
        const QmLogV2::Tag m_tagFsmEv;
        const QmLogV2::Tag m_tagFsmWarning;
        const QmLogV2::Tag m_tagFsmErr;
        Machine m_fsm;
        std::unique_ptr<Session> m_currSession;
        std::unique_ptr<SessionEnv> m_sessionEnv;
        iCore::MsgTimerEx m_fragTimer;
        bool m_fragTimerArmed = false;
        std::uint32_t m_fragFromTick = 0; // TimerNow
        // The owner hears of a session from a posted message; data of the
        // session that arrives before it ran is posted behind it. Counts the
        // posted notifications and data not yet run.
        std::size_t m_postedToOwner = 0;
        // Changes at every closed session: the posted Connected and data of a
        // closed session are not handed over.
        std::uint64_t m_closedSessions = 0;
        // Set while a received chunk's packets are taken.
        bool m_receiving = false;
    };
}
