/*
 * Runs one end of a session over a byte channel as a state machine whose table differs for client
 * and server. Bytes from the transport pass through the parser, are checked against the session's
 * ids and running number, and become machine events; the handlers send packets, arm timers and
 * report to the owner. An open session that waits too long for an answer, a ping or the rest of a
 * packet gets an error event, which closes it; a client's unanswered connect is repeated instead.
 * Follow-up events and the Connected notice are posted, so they run after the current handler.
 */
#include "SessTranspLayer/StlConnectionImpl.h"

#include <map>
#include <utility>

#include <boost/function.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Platform/PlatformTime.h"
#include "SessTranspLayer/IdGen.h"
#include "Utils/Memory/FuncRAII.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgTimer.h"

namespace SessTranspLayer
{
    class StlConnectionImpl::EvBase : public Utils::FsmBaseEvent
    {
    };

    namespace
    {
        using EvBase = StlConnectionImpl::EvBase;

        class EvConnectCmd : public EvBase
        {
        };

        // Posted by a client whose transport is down; it parks the machine in stWaitTranspCli
        // until OnConnected posts an EvConnectCmd.
        class EvWaitTranspCmd : public EvBase
        {
        };

        class EvDiscUserCmd : public EvBase
        {
        };

        class EvConnectPackCmd : public EvBase
        {
        };

        class EvConnected : public EvBase
        {
        };

        // The peer's cmdDisc, a request to close. Not to be mixed up with EvDisconected, the
        // peer's answer to our own cmdDisc.
        class EvDiscPackCmd : public EvBase
        {
        };

        class EvDisconected : public EvBase
        {
        };

        class EvPing : public EvBase
        {
        };

        class EvPong : public EvBase
        {
        };

        class EvRxData : public EvBase
        {
        public:
            explicit EvRxData(const Utils::ByteArray& data) : m_data(data) {}

            const Utils::ByteArray m_data; // shares the received packet's block
        };

        // Every failure reaches the machine as this one event; the client's handler picks between
        // a retry, a new session and a wait for the transport by the cause.
        class EvErr : public EvBase
        {
        public:
            explicit EvErr(DiscCause::EnumType cause) : m_cause(cause) {}

            std::wstring ToLogString() const override
            {
                return fmt::format(L"EvErr cause: {}", Utils::Utf8ToWstring(m_cause.ToString()));
            }

            bool IsEvError() const override { return true; }

            const DiscCause m_cause;
        };

        const auto c_nop = [](const EvBase&) {};

        // Takes 64 bits so that a sum of two 32-bit times cannot wrap into the valid range:
        // 4294967295 + 2 would be 1 in 32 bits and pass.
        bool IsTimerInterval(std::uint64_t ms)
        {
            return ms >= 1 && ms <= iCore::detail::MsgTimerBase::c_maxIntervalMs;
        }

        // Every time the connection arms must be one the timers accept: a
        // refused interval would throw from inside a running handler.
        const StlConnectionParam& CheckedParam(const StlConnectionParam& p)
        {
            ESS_ASSERT(p.m_maxPacketSize > 0);
            ESS_ASSERT(IsTimerInterval(p.m_respTimeoutMs));
            ESS_ASSERT(IsTimerInterval(p.m_pingIntervalMs));
            // The server's ping watch runs for this sum, so two times that are valid alone can
            // still be refused together.
            ESS_ASSERT(IsTimerInterval(std::uint64_t(p.m_respTimeoutMs) + p.m_pingIntervalMs));
            ESS_ASSERT(!p.m_fragmentationTimeoutMs || IsTimerInterval(*p.m_fragmentationTimeoutMs));
            return p;
        }
    } // namespace

    // Created zeroed for each session.
    struct StlConnectionImpl::Session
    {
        std::uint32_t m_sessionId = 0;
        // Counts on through a repeated cmdConnect: the first carries 0, the repeat 1. After 65535
        // comes 0.
        std::uint16_t m_txNum = 0; // number of the next packet sent; wraps
        // On a client it starts at 0, the number a cmdConnected must carry; on a server
        // SrvPrcInitialPacket takes it from the cmdConnect.
        std::uint16_t m_rxNum = 0; // number the next received packet must carry
        std::uint64_t m_peerSrcId = 0;
    };

    // The timers and the parser of the connection; built once, never rebuilt.
    // Closing a session stops every timer and empties the parser (see EndSession).
    class StlConnectionImpl::SessionEnv
    {
    public:
        SessionEnv(iCore::MsgThread& thread, std::uint32_t respTimeoutMs)
            : m_respTimeoutMs(respTimeoutMs),
              m_pingTimer(thread), m_rspForReq{{StlCmd::cmdConnect, StlCmd::cmdConnected},
                                               {StlCmd::cmdPing, StlCmd::cmdPong},
                                               {StlCmd::cmdDisc, StlCmd::cmdDisconnected}}
        {
            // One timer for each answer in the table, made once, so the at() in SetRspTimer finds
            // its timer for every request listed there.
            for (const auto& item : m_rspForReq)
                m_rspTimers.emplace(item.second, std::make_unique<iCore::MsgTimerEx>(thread));
        }

        // The client's ping period or the server's ping watch.
        iCore::MsgTimerEx& PingTimer() { return m_pingTimer; }
        StlPacketSerializer& Parser() { return m_parser; }

        // (Re)starts the timer of the request's answer, when it has one.
        void SetRspTimer(StlCmd::EnumType request, const boost::function<void()>& onExpiry)
        {
            // cmdData and the answers themselves are not in the table: nothing is awaited after
            // them.
            const auto rsp = m_rspForReq.find(request);
            if (rsp == m_rspForReq.end())
                return;
            m_rspTimers.at(rsp->second)->Start(onExpiry, static_cast<int>(m_respTimeoutMs), false);
        }

        // Takes the raw wire value: any received command may come here.
        void ResetRspTimer(std::uint16_t answer)
        {
            // A lookup that does not insert: a command that answers nothing, or an unknown value,
            // leaves the timers alone.
            const auto timer = m_rspTimers.find(answer);
            if (timer != m_rspTimers.end())
                timer->second->Stop();
        }

        // keepStream: the session closed on a packet of the chunk being
        // taken; the bytes behind that packet came after it and are the next
        // session's stream (a channel may join a cmdDisconnected and the
        // cmdConnect that follows it).
        void EndSession(bool keepStream)
        {
            // The ping and answer timers send packets or feed errors for the current session; left
            // running they would act on a session that is gone, and a ping would hit the assertion
            // in GetRawPacketToSend.
            m_pingTimer.Stop();
            for (auto& timer : m_rspTimers)
                timer.second->Stop();
            if (!keepStream)
                m_parser.Reset();
        }

    private:
        const std::uint32_t m_respTimeoutMs;
        iCore::MsgTimerEx m_pingTimer;
        // Request to the answer that ends its wait. Declared before m_rspTimers, which the
        // constructor fills from it.
        const std::map<StlCmd::EnumType, StlCmd::EnumType> m_rspForReq;
        std::map<std::uint16_t, std::unique_ptr<iCore::MsgTimerEx>> m_rspTimers; // keyed by the answer
        StlPacketSerializer m_parser;
    };

    StlConnectionImpl::StlConnectionImpl(const StlConnectionParam& param, QmLogV2::Log& parentLog, IStl2Owner& owner,
                                         IStlTransport& transport)
        : iCore::MsgObject(OwnedByCreator), m_param(CheckedParam(param)), m_srcId(IdGen::GenSrcId()), m_owner(owner),
          m_transport(transport), m_stats(static_cast<int>(param.m_maxPacketSize)),
          m_log(parentLog, param.m_mode == 1 ? "StlClient" : "StlServer", false, QmLogV2::ChildrenDetach::Forbidden),
          m_tagPacket("packet", QmLogV2::KnownLogLevel::User), m_tagState("state", QmLogV2::KnownLogLevel::User),
          m_tagFsmEv("FsmEv", QmLogV2::KnownLogLevel::User),
          m_tagFsmWarning("FsmWarning", QmLogV2::KnownLogLevel::User),
          m_tagFsmErr("FsmErr", QmLogV2::KnownLogLevel::User),
          m_fsm(
              param.m_mode == 1 ? St::stInitialCli : St::stInitialSrv, false,
              [this](const EvBase& ev) { FsmNoEvent(ev); },
              [this](St::EnumType oldState, St::EnumType newState) { FsmChangeState(oldState, newState); },
              Machine::StateNameFn()),
          m_sessionEnv(std::make_unique<SessionEnv>(getMsgThread(), param.m_respTimeoutMs)), m_fragTimer(getMsgThread())
    {
        // From here on the transport may call back through IStlTransport2Owner, so the
        // registration comes before the first event that could send anything.
        m_transport.SetUser(*this);
        AddDirections();
        m_log.Add(QmLogV2::g_info, "SrcId = {}", m_srcId);

        // A server posts nothing: it stays in stInitialSrv until a cmdConnect arrives.
        if (!IsClientMode())
            return;
        // Posted, not fed: the session starts only when the thread runs its queue, so nothing is
        // sent from inside the constructor.
        if (m_transport.IsConnected())
            AsyncFsmEvent(std::make_shared<EvConnectCmd>());
        else
            AsyncFsmEvent(std::make_shared<EvWaitTranspCmd>());
    }

    StlConnectionImpl::~StlConnectionImpl()
    {
        CheckContext();
    }

    // Fills the transition table for one role. A handler still sees the old state while it runs,
    // which CorrectCloseSession and CliRestartOrRetrySession rely on. A pair of state and event
    // not listed here ends in FsmNoEvent, which logs it and changes nothing.
    void StlConnectionImpl::AddDirections()
    {
        using Utils::FsmSpecState;
        if (IsClientMode())
        {
            m_fsm.Add<EvConnectCmd>(St::stInitialCli, St::stWaitConnected,
                                    [this](const EvConnectCmd&) { StartCliSession(); });
            m_fsm.Add<EvWaitTranspCmd>(St::stInitialCli, St::stWaitTranspCli, c_nop);
            // An EvConnectCmd opens the session from here as well, whether it comes from
            // OnConnected or from the owner's Connect().
            m_fsm.Add<EvConnectCmd>(St::stWaitTranspCli, St::stWaitConnected,
                                    [this](const EvConnectCmd&) { StartCliSession(); });
            m_fsm.Add<EvConnected>(St::stWaitConnected, St::stConnected,
                                   [this](const EvConnected&) { CliConnected(); });
            m_fsm.Add<EvPong>(St::stConnected, FsmSpecState::_SameState_, c_nop);
            m_fsm.Add<EvDiscUserCmd>(St::stConnected, St::stWaitDisc,
                                     [this](const EvDiscUserCmd&) { BeginDiscFlow(); });
            // Back to stInitialCli without a posted EvConnectCmd: after the peer's disconnect the
            // client stays idle until Connect() is called or the transport connects again.
            m_fsm.Add<EvDiscPackCmd>(St::stConnected, St::stInitialCli,
                                     [this](const EvDiscPackCmd&) { DiscByRemote(); });
            m_fsm.Add<EvRxData>(St::stConnected, FsmSpecState::_SameState_,
                                [this](const EvRxData& ev) { ProcessRxData(ev.m_data); });
            m_fsm.Add<EvDisconected>(St::stWaitDisc, St::stInitialCli,
                                     [this](const EvDisconected&) { CorrectCloseSession(); });
            // Dynamic because the target depends on the cause: the handler either leaves
            // stWaitConnected as it is for a retry or sets stInitialCli itself.
            m_fsm.Add<EvErr>(FsmSpecState::_AnyState_, FsmSpecState::_DynamicState_,
                             [this](const EvErr& ev) { CliRestartOrRetrySession(ev.m_cause); });
            return;
        }

        m_fsm.Add<EvConnectPackCmd>(St::stInitialSrv, St::stConnected,
                                    [this](const EvConnectPackCmd&) { SrvConnected(); });
        m_fsm.Add<EvDiscPackCmd>(St::stConnected, St::stInitialSrv, [this](const EvDiscPackCmd&) { DiscByRemote(); });
        m_fsm.Add<EvDiscUserCmd>(St::stConnected, St::stWaitDisc, [this](const EvDiscUserCmd&) { BeginDiscFlow(); });
        m_fsm.Add<EvPing>(St::stConnected, FsmSpecState::_SameState_,
                          [this](const EvPing&) { SrvSendPong_UpdateTimeout(); });
        m_fsm.Add<EvRxData>(St::stConnected, FsmSpecState::_SameState_,
                            [this](const EvRxData& ev) { ProcessRxData(ev.m_data); });
        m_fsm.Add<EvDisconected>(St::stWaitDisc, St::stInitialSrv,
                                 [this](const EvDisconected&) { CorrectCloseSession(); });
        // Unlike the client, the server has a fixed target: it starts nothing by itself and waits
        // for the next cmdConnect.
        m_fsm.Add<EvErr>(FsmSpecState::_AnyState_, St::stInitialSrv,
                         [this](const EvErr& ev) { CloseSession(ev.m_cause); });
    }

    bool StlConnectionImpl::IsConnected() const
    {
        return m_fsm.GetState() == St::stConnected;
    }

    std::string StlConnectionImpl::StateName() const
    {
        return St(m_fsm.GetState()).ToString();
    }

    void StlConnectionImpl::Connect()
    {
        FeedEvent(EvConnectCmd());
    }

    void StlConnectionImpl::Disconnect()
    {
        FeedEvent(EvDiscUserCmd());
    }

    // Data goes past the machine: no event is raised, and no answer timer starts, since cmdData
    // has no answer. The state check also keeps SendCmd from running without a session.
    void StlConnectionImpl::Send(const Utils::ByteArray& data)
    {
        if (m_fsm.GetState() != St::stConnected)
        {
            m_log.Add(QmLogV2::g_warning, "User try Send data in state {}. Ignore.", StateName());
            return;
        }
        m_log.Add(m_tagFsmEv, "User SendData size {}", data.Size());
        SendCmd(StlCmd::cmdData, data);
    }

    void StlConnectionImpl::OnConnected()
    {
        m_log.Add(m_tagFsmEv, "Transport connected.");
        // Only a client has directions for this event; on a server it ends as a logged warning.
        AsyncFsmEvent(std::make_shared<EvConnectCmd>());
    }

    void StlConnectionImpl::OnError(const std::wstring& text)
    {
        m_log.Add(m_tagFsmEv, L"Transport OnError with cause {}", text);
        // Posted, so the close runs in its own turn of the queue, outside OnDataReceived;
        // m_receiving is then false and EndSession empties the parser of the broken stream.
        AsyncFsmEvent(std::make_shared<EvErr>(DiscCause::dcTranspErr));
    }

    // ---- the machine ----

    void StlConnectionImpl::FeedEvent(const EvBase& ev)
    {
        // Runs the handler before it returns, so callers must expect the state and m_currSession
        // to have changed afterwards. The log line comes first in order to show the state the
        // event met.
        m_log.Add(m_tagFsmEv, L"{} in state {}", ev.ToLogString(), StateName());
        m_fsm.DoEvent(ev, Utils::FsmTable(0));
    }

    void StlConnectionImpl::AsyncFsmEvent(const std::shared_ptr<EvBase>& ev)
    {
        // The lambda shares ownership of the event, which keeps it alive until the queue reaches
        // it.
        PutFunctor([this, ev]() { FeedEvent(*ev); });
    }

    void StlConnectionImpl::FeedError(DiscCause::EnumType cause)
    {
        FeedEvent(EvErr(cause));
    }

    void StlConnectionImpl::FsmNoEvent(const EvBase& ev)
    {
        m_log.Add(m_tagFsmWarning, L"No transition for {} in state {}", ev.ToLogString(), StateName());
    }

    void StlConnectionImpl::FsmChangeState(St::EnumType oldState, St::EnumType newState)
    {
        // Bytes kept across the change (see SessionEnv::EndSession) stay
        // bounded; without any, a firing finds nothing to do.
        if (m_sessionEnv->Parser().BufferedSize() != 0)
            CountFragTimeFromNow();
        m_log.Add(m_tagState, "Change state: {}->{}", St(oldState).ToString(), St(newState).ToString());
    }

    // ---- handlers ----

    void StlConnectionImpl::StartCliSession()
    {
        // Holds because stInitialCli and stWaitTranspCli are reached only with no session open:
        // CloseSessionImpl drops it on every way back.
        ESS_ASSERT(!m_currSession);
        m_currSession = std::make_unique<Session>();
        ++m_stats.m_sessions;
        // Proposed by the client; the server copies it into its cmdConnected, and
        // CliPrcInitialPacket then takes over the id found in that answer.
        m_currSession->m_sessionId = IdGen::GenSessionId();
        m_log.Add(QmLogV2::g_info, "Start new session with id={}", m_currSession->m_sessionId);
        SendCmd(StlCmd::cmdConnect, Utils::ByteArray());
    }

    void StlConnectionImpl::CliConnected()
    {
        CliStartPing();
        AsyncNotifyConnected();
    }

    void StlConnectionImpl::CliStartPing()
    {
        m_log.Add(m_tagFsmEv, "Start ping {}ms", m_param.m_pingIntervalMs);
        // A repeating timer (true) that sends straight from its callback, without a machine event.
        // SendCmd starts the wait for the cmdPong, whose expiry feeds dcRspTimeout.
        m_sessionEnv->PingTimer().Start([this]() { SendCmd(StlCmd::cmdPing, Utils::ByteArray()); },
                                        static_cast<int>(m_param.m_pingIntervalMs), true);
    }

    // Tells the owner in a later turn of the queue, when the machine has already entered
    // stConnected. m_closedSessions serves as the session's mark: if it was 4 at the opening and a
    // close has made it 5, the notice is stale and is dropped.
    void StlConnectionImpl::AsyncNotifyConnected()
    {
        ++m_postedToOwner;
        const std::uint64_t session = m_closedSessions;
        PutFunctor(
            [this, session]()
            {
                // Counted down before the check, so that a stale notice does not leave
                // ProcessRxData deferring data for good.
                --m_postedToOwner;
                // The owner has already heard Disconnected for a session closed
                // meanwhile; Connected after it would announce a session that is gone.
                if (session != m_closedSessions)
                    return;
                m_log.Add(QmLogV2::g_info, "Session Connected");
                m_owner.Connected(SrcId(m_srcId));
            });
    }

    void StlConnectionImpl::SrvConnected()
    {
        SendCmd(StlCmd::cmdConnected, Utils::ByteArray());
        SrvStartWatchPingRx();
        AsyncNotifyConnected();
    }

    // A single-shot wait for the next cmdPing. It allows one ping period plus the answer time-out:
    // with 10000 ms and 3000 ms the session closes 13000 ms after the last ping. CheckedParam has
    // made sure that the sum neither wraps nor exceeds the timers' range.
    void StlConnectionImpl::SrvStartWatchPingRx()
    {
        m_sessionEnv->PingTimer().Start(
            [this]()
            {
                m_log.Add(m_tagFsmWarning, "RxPing timeout");
                FeedError(DiscCause::dcRspTimeout);
            },
            static_cast<int>(m_param.m_respTimeoutMs + m_param.m_pingIntervalMs), false);
    }

    // Only a cmdPing renews the watch; received data does not, so a peer that sends data but no
    // pings is still closed.
    void StlConnectionImpl::SrvSendPong_UpdateTimeout()
    {
        SendCmd(StlCmd::cmdPong, Utils::ByteArray());
        SrvStartWatchPingRx();
    }

    // Sends the cmdDisc and so starts the wait for cmdDisconnected, whose expiry closes the
    // session with dcRspTimeout. OnDataReceived and FragmentationTimeout also call it just before
    // they feed an error; there it is only a farewell, since the close stops that wait at once.
    void StlConnectionImpl::BeginDiscFlow()
    {
        m_log.Add(m_tagFsmEv, "Begin Disc flow");
        SendCmd(StlCmd::cmdDisc, Utils::ByteArray());
    }

    void StlConnectionImpl::DiscByRemote()
    {
        // The answer must go out before the close: GetRawPacketToSend needs the session's id and
        // number.
        SendCmd(StlCmd::cmdDisconnected, Utils::ByteArray());
        CloseSessionImpl(DiscCause::dcDiscRemote);
    }

    void StlConnectionImpl::CorrectCloseSession()
    {
        if (m_fsm.GetState() == St::stWaitDisc)
            CloseSessionImpl(DiscCause::dcDiscByUser);
    }

    void StlConnectionImpl::ProcessRxData(const Utils::ByteArray& data)
    {
        if (m_postedToOwner == 0)
        {
            m_owner.ReceiveData(data, SrcId(m_srcId));
            return;
        }
        // Data that came with the opening packet (a channel may deliver several
        // packets at once) would reach the owner before the session does, and
        // an owner that builds its far side at Connected would lose it.
        ++m_postedToOwner;
        // Deferred data counts in m_postedToOwner too, so packets that arrive behind it are queued
        // as well and the owner gets them in order. The session mark drops data whose session
        // closed before its turn.
        const std::uint64_t session = m_closedSessions;
        PutFunctor(
            [this, data, session]()
            {
                --m_postedToOwner;
                if (session == m_closedSessions)
                    m_owner.ReceiveData(data, SrcId(m_srcId));
            });
    }

    void StlConnectionImpl::CloseSession(DiscCause cause)
    {
        CloseSessionImpl(cause);
    }

    // Runs inside the machine, so the next step is posted rather than fed. When it runs after a
    // close, the state is stInitialCli, and the event leads on to stWaitConnected or, after a
    // transport error, to stWaitTranspCli.
    void StlConnectionImpl::CliRestartOrRetrySession(DiscCause cause)
    {
        ESS_ASSERT(IsClientMode());
        if (cause == DiscCause::dcTranspErr)
            AsyncFsmEvent(std::make_shared<EvWaitTranspCmd>());
        else
            AsyncFsmEvent(std::make_shared<EvConnectCmd>());

        // Only an unanswered connect is retried within the same session: the owner hears nothing,
        // and the repeats go on every m_respTimeoutMs until an answer or another error comes. Any
        // other failure closes the session first.
        if (cause == DiscCause::dcRspTimeout && m_fsm.GetState() == St::stWaitConnected)
        {
            // The posted EvConnectCmd finds no direction in stWaitConnected.
            m_log.Add(m_tagFsmEv, "Connection timeout. Try connect again.");
            // An unfinished packet older than the answer time-out is no
            // answer, and kept it would swallow every answer after it (the
            // fragmentation time-out, when there is one, drops it sooner).
            m_sessionEnv->Parser().Reset();
            // Same session id, next number. The server accepts it because it takes the starting
            // number from whichever cmdConnect it gets.
            SendCmd(StlCmd::cmdConnect, Utils::ByteArray());
            return;
        }

        m_log.Add(m_tagFsmEv, "Restart new session. Try connect again.");
        CloseSessionImpl(cause);
        // The direction is dynamic, so nobody else sets the state; without this the posted event
        // would meet the old one.
        m_fsm.SetState(St::stInitialCli);
    }

    // The one place where a session ends, on either side. It also runs for errors that come with
    // no session open, and then still reports Disconnected.
    void StlConnectionImpl::CloseSessionImpl(DiscCause cause)
    {
        m_log.Add(QmLogV2::g_info, "Close session: {}", cause.ToString());
        // While a chunk is being taken, the bytes left in the parser may belong to the next
        // session and stay; a close from a timer or a posted event empties it.
        m_sessionEnv->EndSession(m_receiving);
        m_currSession.reset();
        // Makes every posted Connected or data notice of this session stale, so none reaches the
        // owner after the Disconnected below.
        ++m_closedSessions;
        m_owner.Disconnected(cause, SrcId(m_srcId));
    }

    // ---- packet exchange ----

    Utils::ByteArray StlConnectionImpl::GetRawPacketToSend(const Utils::ByteArray& data, StlCmd::EnumType cmd, bool log)
    {
        ESS_ASSERT(m_currSession);
        const StlPacket p(m_srcId, m_currSession->m_sessionId, m_currSession->m_txNum, cmd, data);
        // The number is spent as soon as the bytes are built, sent or not; the peer expects
        // exactly this sequence.
        ++m_currSession->m_txNum;
        // Asks the log first, so that the packet's text is not built when the level is off.
        if (log && m_log.Active(m_tagPacket.Level()))
            m_log.Add(m_tagPacket, "Tx: {}", p.ToLogString());
        return StlPacketSerializer::Serialize(p);
    }

    void StlConnectionImpl::SendCmd(StlCmd::EnumType cmd, const Utils::ByteArray& data)
    {
        SegSend2Transport(GetRawPacketToSend(data, cmd, true));
        m_sessionEnv->SetRspTimer(cmd, [this]() { FeedError(DiscCause::dcRspTimeout); });
    }

    // A 2500-byte packet with m_maxPacketSize 1000 leaves as pieces of 1000, 1000 and 500 bytes,
    // but counts once in m_send.
    void StlConnectionImpl::SegSend2Transport(const Utils::ByteArray& raw)
    {
        m_stats.m_send.Add(static_cast<int>(raw.Size()));
        // The peer's parser joins the slices: they carry no header of their own.
        for (const Utils::ByteArray& piece : raw.SplitBySize(m_param.m_maxPacketSize))
            m_transport.Send(piece);
    }

    void StlConnectionImpl::OnDataReceived(const Utils::ByteArray& chunk)
    {
        m_stats.m_recv.Add(static_cast<int>(chunk.Size()));
        StlPacketSerializer& parser = m_sessionEnv->Parser();
        // A channel may join packets: every whole one is taken now, or the
        // rest would wait for a next chunk that may come only with the next ping.
        m_receiving = true;
        // Clears the flag on every way out, an exception included; left set, it would make a later
        // close keep bytes that should go.
        const Utils::FuncRAII received([this]() { m_receiving = false; });
        // The first pass feeds the chunk, later ones only what is still buffered. The state is
        // read anew on each pass, as a packet may close the session: with a joined cmdDisconnected
        // and cmdConnect, a server in stWaitDisc closes on the first and opens a new session on
        // the second.
        for (StlPacketSerializer::ParseResult res = parser.ProcessData(chunk);; res = parser.ProcessBuffered())
        {
            // In an open session skipped bytes mean a damaged stream, so it closes. In other
            // states they are passed over, and a whole packet behind them still counts.
            if (m_fsm.GetState() == St::stConnected && res.m_skipped != 0)
            {
                // A packet found behind the skipped bytes goes with them.
                BeginDiscFlow();
                FeedError(DiscCause::dcBadPacket);
            }
            else if (res.m_packet)
            {
                ProcessPacket(*res.m_packet);
            }
            if (!res.m_packet)
                break;
        }

        // Counts from the last chunk that left a packet unfinished, in every
        // state: without a session nothing else would end the wait.
        // A packet finished leaves the timer to find nothing when it fires.
        if (parser.BufferedSize() != 0)
            CountFragTimeFromNow();
    }

    // Moves the starting tick on each call but leaves a running timer alone; OnFragTimer makes up
    // the difference. With a 500 ms time-out and chunks at 0 and 300 ms, the timer fires at 500,
    // finds 200 ms waited, and is armed again for the remaining 300, up to 800.
    void StlConnectionImpl::CountFragTimeFromNow()
    {
        if (!m_param.m_fragmentationTimeoutMs)
            return;
        m_fragFromTick = TimerNow();
        if (m_fragTimerArmed)
            return;
        m_fragTimerArmed = true;
        m_fragTimer.Start([this]() { OnFragTimer(); }, static_cast<int>(*m_param.m_fragmentationTimeoutMs), false);
    }

    std::uint32_t StlConnectionImpl::TimerNow()
    {
        // The timers' own clock: a test's manual one among them.
        iCore::ITimerManager* timers = GetTimerManager();
        return timers != nullptr ? timers->Now() : Platform::GetSystemTickCount();
    }

    void StlConnectionImpl::OnFragTimer()
    {
        // The timer is single-shot, so it is no longer running here; with the flag left set,
        // CountFragTimeFromNow would never arm it again.
        m_fragTimerArmed = false;
        // Emptied meanwhile (a packet finished, a repeated connect started
        // afresh): the next unfinished one counts anew.
        if (m_sessionEnv->Parser().BufferedSize() == 0)
            return;
        // Has a value here: the timer is armed only when the time-out is set.
        const std::uint32_t timeout = *m_param.m_fragmentationTimeoutMs;
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
        // 0x00000100 gives 0x200, that is 512 ms.
        const std::uint32_t waited = TimerNow() - m_fragFromTick;
        if (waited < timeout)
        {
            m_fragTimerArmed = true;
            m_fragTimer.Start([this]() { OnFragTimer(); }, static_cast<int>(timeout - waited), false);
            return;
        }
        FragmentationTimeout();
    }

    void StlConnectionImpl::FragmentationTimeout()
    {
        if (m_fsm.GetState() == St::stConnected)
        {
            // The cmdDisc goes first because the error drops the session it needs. The close comes
            // from a timer, so it also empties the parser of the unfinished packet.
            BeginDiscFlow();
            FeedError(DiscCause::dcPacketRecvTimeout);
            return;
        }
        // No session to close: the packet alone goes, so that it cannot
        // swallow the packets after it (a cmdConnect, the answer to one).
        // What came, and what waiting for the rest kept in memory.
        m_log.Add(m_tagFsmWarning, "Unfinished packet dropped after {} ms: {} bytes received, {} held",
                  *m_param.m_fragmentationTimeoutMs, m_sessionEnv->Parser().BufferedSize(),
                  m_sessionEnv->Parser().HeldSize());
        // Comes after the log line, which reads the sizes this clears. In stWaitDisc the session
        // itself stays: the answer timer of the cmdDisc still ends it.
        m_sessionEnv->Parser().Reset();
    }

    void StlConnectionImpl::ProcessPacket(const StlPacket& p)
    {
        if (m_log.Active(m_tagPacket.Level()))
            m_log.Add(m_tagPacket, "Rx: {}", p.ToLogString());
        // A false result may also mean that the session has just been closed by an error, so
        // nothing below may run then.
        if (!VerifyPacket(p))
            return;
        // VerifyPacket returns true only with a session in place. The opening packet is counted
        // too: after a cmdConnected numbered 0 the client expects 1.
        ++m_currSession->m_rxNum;
        // An answer stops its own timer before its event runs.
        m_sessionEnv->ResetRspTimer(p.m_cmd);
        Packet2Event(p);
    }

    // Decides whether a packet belongs to the session, and on the opening packet sets that session
    // up. Some mismatches are only ignored, others feed an error that closes the session before
    // this returns.
    bool StlConnectionImpl::VerifyPacket(const StlPacket& p)
    {
        const St::EnumType state = m_fsm.GetState();
        if (state == St::stWaitConnected)
        {
            if (p.m_cmd != StlCmd::cmdConnected)
            {
                // Dropped without an error, so a late packet of an earlier session does not end
                // the attempt; the answer timer keeps running.
                m_log.Add(m_tagFsmWarning, "Wrong type of initial packet {}", StlCmdName(p.m_cmd));
                return false;
            }
            return CliPrcInitialPacket(p);
        }

        if (state == St::stInitialSrv)
        {
            if (p.m_cmd != StlCmd::cmdConnect)
                return false;
            ++m_stats.m_sessions;
            // Made before the packet is checked, so a refused cmdConnect also counts in
            // m_sessions; the error it raises removes this session again.
            m_currSession = std::make_unique<Session>();
            return SrvPrcInitialPacket(p);
        }

        if (!m_currSession)
        {
            m_log.Add(QmLogV2::g_warning, "Unexpected packet without curr session. Packet ignored. Rx: {} State: {}",
                      p.ToLogString(), StateName());
            return false;
        }

        const Session& s = *m_currSession;
        // Checked before the source id and the number: a stray packet of another session is
        // dropped, where a wrong source or number within this one closes it.
        if (p.m_sessionId != s.m_sessionId)
        {
            m_log.Add(m_tagFsmErr, "Unexpected session id {}", p.m_sessionId);
            // A server closes its old session; the client's next cmdConnect opens the new one.
            if (p.m_cmd == StlCmd::cmdConnect && m_param.m_mode == 0)
                FeedError(DiscCause::dcWrongHeader);
            return false;
        }
        if (p.m_srcId != s.m_peerSrcId)
        {
            m_log.Add(m_tagFsmErr, "Unexpected source id {}", p.m_srcId);
            FeedError(DiscCause::dcWrongHeader);
            return false;
        }
        // Any gap or repeat ends the session: with 7 expected, a 9 means lost packets, and nothing
        // here asks for them again. Both counters wrap from 65535 to 0, so the comparison holds
        // across the wrap.
        if (p.m_num != s.m_rxNum)
        {
            m_log.Add(m_tagFsmErr, "Wrong packet num {}", p.m_num);
            FeedError(DiscCause::dcWrongHeader);
            return false;
        }
        return true;
    }

    bool StlConnectionImpl::CliPrcInitialPacket(const StlPacket& p)
    {
        // The server's session starts its numbers at 0 and cmdConnected is its first packet, so
        // any other number is not an answer to a fresh session. IdGen never yields 0 for either
        // id.
        if (p.m_num != 0 || p.m_sessionId == 0 || p.m_srcId == 0)
        {
            FeedError(DiscCause::dcWrongHeader);
            return false;
        }
        ESS_ASSERT(m_currSession);
        m_log.Add(m_tagFsmEv, "Setup session: {} with dst {}", p.m_sessionId, p.m_srcId);
        m_currSession->m_sessionId = p.m_sessionId;
        m_currSession->m_peerSrcId = p.m_srcId;
        return true;
    }

    bool StlConnectionImpl::SrvPrcInitialPacket(const StlPacket& p)
    {
        if (p.m_srcId == 0)
        {
            // Fed while the state is still stInitialSrv; the error handler closes the session just
            // created and the server waits on.
            FeedError(DiscCause::dcWrongHeader);
            return false;
        }
        ESS_ASSERT(m_currSession);
        m_log.Add(m_tagFsmEv, "Setup session: {} with dst {}", p.m_sessionId, p.m_srcId);
        m_currSession->m_sessionId = p.m_sessionId;
        m_currSession->m_peerSrcId = p.m_srcId;
        // Taken from the packet, not assumed to be 0: if the first cmdConnect was lost, the repeat
        // carries 1, ProcessPacket raises this to 2, and the client's next packet has number 2.
        m_currSession->m_rxNum = p.m_num;
        return true;
    }

    // Runs after the checks and the count, so a handler may already close the session. A command
    // that does not suit the current state still becomes an event and ends in FsmNoEvent.
    void StlConnectionImpl::Packet2Event(const StlPacket& p)
    {
        switch (p.m_cmd)
        {
        case StlCmd::cmdConnect:
            FeedEvent(EvConnectPackCmd());
            break;
        case StlCmd::cmdConnected:
            FeedEvent(EvConnected());
            break;
        case StlCmd::cmdDisc:
            FeedEvent(EvDiscPackCmd());
            break;
        case StlCmd::cmdDisconnected:
            FeedEvent(EvDisconected());
            break;
        case StlCmd::cmdPing:
            FeedEvent(EvPing());
            break;
        case StlCmd::cmdPong:
            FeedEvent(EvPong());
            break;
        case StlCmd::cmdData:
            // The event lives only for this call; ProcessRxData captures the byte array by value
            // when it must hand it over later.
            FeedEvent(EvRxData(p.m_data));
            break;
        default:
            // nonInitialize and values outside the table raise nothing.
            break;
        }
    }
}
