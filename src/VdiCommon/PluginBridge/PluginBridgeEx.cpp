#include "VdiCommon/PluginBridge/PluginBridgeEx.h"

#include <utility>

#include <QString>

#include "CrashReporterTestUtils/CrashFromConfig.h"
#include "ESS/Assert.h"
#include "MediaBridgeControl/KeptPayloads.h"
#include "MediaBridgeControl/ShMemTransp.h"
#include "Platform/PlatformTime.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/Tag.h"
#include "QmLogV2/Tracer.h"
#include "QmMeta/SmartEnum.h"
#include "QmNet/NetThread.h"
#include "Utils/Base/ComparableT.h"
#include "Utils/Memory/ByteArray.h"
#include "VdiCommon/PluginBridge/BridgeLauncher.h"
#include "VdiCommon/RetryDelays.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimerEx.h"
#include "iCore/ThreadRunnerFunc.h"

namespace VdiCommon
{
    namespace PluginBridge
    {
        namespace
        {
            using MediaBridgeControl::IMbcTransp;
            using MediaBridgeControl::TranspState;

            // Media bridge drops that may still ask the channel side to reconnect.
            constexpr int c_remoteRestartLimit = 3;
            // The budget comes back whole this long after its first use.
            constexpr int c_restoreRestartLimitMs = 300000;
            // How long a side whose process ended before it attached still
            // waits for an attach: a launcher script may start the real media
            // bridge in the background and exit. Below the plug-in's 8000 ms
            // answer wait, so the requests kept for the attach are still
            // answered by the next side.
            constexpr int c_attachGraceMs = 5000;

            // The side of the relay, named as the log writes it.
            class TrType : public Utils::ComparableT<TrType>, public QmMeta::SmartEnum
            {
                QMMETA_SMART_ENUM_BODY(TrType, (TcpServer, 0), (TcpClient, 1))
            };

            template <class TSide>
            class IMbcTranspEventsTagged : public Utils::IBasicInterface
            {
            public:
                virtual void OnStateChanged(const TSide& side) = 0;
                virtual void OnRecvData(const TSide& side, const Utils::ByteArray& data) = 0;
            };

            // Tells the relay which of its transports spoke.
            template <class TSide>
            class MbcTranspEventsDisp : public MediaBridgeControl::IMbcTranspEvents
            {
            public:
                MbcTranspEventsDisp(const TSide& side, IMbcTranspEventsTagged<TSide>& target)
                    : m_side(side), m_target(target)
                {
                }

                void OnStateChanged() override { m_target.OnStateChanged(m_side); }
                void OnRecvData(const Utils::ByteArray& data) override { m_target.OnRecvData(m_side, data); }

            private:
                const TSide m_side;
                IMbcTranspEventsTagged<TSide>& m_target;
            };

            using EventsDisp = MbcTranspEventsDisp<TrType>;

            // The relay. Owned by the bridge thread, which deletes it when it
            // stops; everything here runs on that thread. It passes payloads
            // on as they are and never looks into them: a peer's bytes cannot
            // make it fail.
            class Bridge : public iCore::MsgObject, public IMbcTranspEventsTagged<TrType>
            {
            public:
                Bridge(iCore::MsgThread& thread, const PluginBridgeProf& prof)
                    : iCore::MsgObject(thread, OwnedByThread),
                      m_log(QmLogV2::RootNode(), "Bridge_to_prc", false, QmLogV2::ChildrenDetach::Forbidden),
                      m_createServer(prof.m_createServer),
                      m_launchClient(prof.m_launchClient),
                      m_attachGrace(thread),
                      m_createRetry(thread),
                      m_keptForCreate(m_log),
                      m_restartLimit(c_remoteRestartLimit),
                      m_packetTag("packet", QmLogV2::KnownLogLevel::User)
                {
                    prof.AssertValid();
                    m_log.Add(QmLogV2::g_info, "StartClient");
                    m_clientEvents = std::make_unique<EventsDisp>(TrType::TcpClient, *this);
                    const MediaBridgeControl::MbcTranspCtorParams params{thread, m_log, *m_clientEvents,
                                                                         MediaBridgeControl::NoneArg()};
                    m_transpClient = MediaBridgeControl::CreateClientMbcTransport(params);
                }

                ~Bridge() override
                {
                    // The media bridge learns from the segment that the plug-in is gone.
                    m_transpServer.reset();
                    QmNet::NetThread::ManualShutdown(false);
                }

                void OnStateChanged(const TrType& side) override
                {
                    if (side == TrType::TcpClient)
                        OnClientStateChanged();
                    else
                        OnServerStateChanged();
                }

                void OnRecvData(const TrType& side, const Utils::ByteArray& data) override
                {
                    // The size only: the payloads carry keys.
                    if (m_log.Active(m_packetTag.Level()))
                        m_log.Add(m_packetTag, "OnRecvData {} [{}]", side.ToString(), data.Size());
                    if (side == TrType::TcpClient)
                    {
                        if (m_transpServer)
                            m_transpServer->SendData(data);
                        else if (m_awaitingCreate)
                            KeepForCreate(data);
                        else
                            QmLogV2::Tracer::Trace(ESS_LOCATION, true, m_log, QmLogV2::g_logTraceOnce,
                                                   L"There is no TcpServer side");
                    }
                    else
                    {
                        if (m_transpClient)
                            m_transpClient->SendData(data);
                        else
                            QmLogV2::Tracer::Trace(ESS_LOCATION, true, m_log, QmLogV2::g_logTraceOnce,
                                                   L"There is no Client side");
                    }
                }

            private:
                void OnClientStateChanged()
                {
                    const TranspState state = m_transpClient->GetState().state;
                    m_log.Add(QmLogV2::g_info, "OnStateChanged, TcpClient: {}", state.ToString());
                    if (state == TranspState::Connected)
                    {
                        // Back, whatever brought it: a refill has nothing to restart.
                        m_downForBudget = false;
                        StartRemoteModule();
                    }
                    else
                        ShutdownRemoteModule();
                }

                void OnServerStateChanged()
                {
                    const TranspState state = m_transpServer->GetState().state;
                    m_log.Add(QmLogV2::g_info, "OnStateChanged, TcpServer: {} RestartLimit: {}", state.ToString(),
                              m_restartLimit);
                    if (state == TranspState::Connected)
                    {
                        // An ended process attached after all (a launcher
                        // script's): what comes next is the segment's to report.
                        m_serverAttached = true;
                        m_attachGrace.Stop();
                    }
                    // A side already dropped may report again before its teardown
                    // runs (a send meeting it down turns it to FatalError): one drop.
                    if (state == TranspState::Connected || m_serverDropped)
                        return;
                    DropServer();
                }

                // The launcher of the side standing now saw its process end.
                void OnMediaBridgeEnded()
                {
                    // Once attached, the segment notices the process gone and
                    // reports the drop itself; its Connected may still be on
                    // its way here. One grace period per side, however often
                    // the end is told.
                    if (!m_transpServer || m_serverDropped || m_serverAttached || m_endSeen ||
                        m_transpServer->GetState().state == TranspState::Connected)
                        return;
                    m_endSeen = true;
                    m_log.Add(QmLogV2::g_info,
                              "MediaBridge process ended before it attached, an attach is waited for {} ms",
                              c_attachGraceMs);
                    // Stopped by the side's drop and its teardown: it never
                    // fires for another side, nor twice for one.
                    m_attachGrace.Start([this]() { OnAttachGraceOver(); }, c_attachGraceMs, false);
                }

                void OnAttachGraceOver()
                {
                    // Attached (its event may be on its way): whatever comes
                    // next is the segment's to report.
                    if (m_transpServer->GetState().state == TranspState::Connected)
                        return;
                    m_log.Add(QmLogV2::g_warning, "MediaBridge process ended before it attached, RestartLimit: {}",
                              m_restartLimit);
                    DropServer();
                }

                void DropServer()
                {
                    m_serverDropped = true;
                    m_attachGrace.Stop();
                    const bool restart = m_restartLimit > 0;
                    m_log.Add(QmLogV2::g_info, "On Disc from client (MediaBrige) side. Restart: {}", restart);
                    if (restart)
                        --m_restartLimit;
                    // Inside the transport's own callback, which must not
                    // destroy it: the teardown is posted.
                    PutFunctor([this, restart]() {
                        // The channel side went down and came back meanwhile:
                        // the dropped side went with it, and the one standing
                        // now is new.
                        if (!m_serverDropped)
                            return;
                        ShutdownRemoteModule();
                        m_transpClient->Disconnect(restart);
                        m_downForBudget = !restart;
                    });
                    if (m_restartLimit == c_remoteRestartLimit - 1)
                        PutFunctor([this]() {
                            RunDelayed([this]() { RestoreRestartLimit(); }, c_restoreRestartLimitMs, false);
                        });
                }

                void StartRemoteModule()
                {
                    m_log.Add(QmLogV2::g_info, "StartRemoteModule");
                    m_createRetry.Stop();
                    m_awaitingCreate = false;
                    // A transport still there holds the old dispatcher until it goes.
                    std::unique_ptr<EventsDisp> previousEvents = std::move(m_serverEvents);
                    m_serverEvents = std::make_unique<EventsDisp>(TrType::TcpServer, *this);
                    PluginBridgeProf::ServerTransp server = m_createServer(m_log, *m_serverEvents);
                    m_transpServer = std::move(server.m_transp);
                    m_serverDropped = false;
                    m_serverAttached = false;
                    m_endSeen = false;
                    m_attachGrace.Stop();
                    previousEvents.reset();
                    ESS_ASSERT(m_transpServer);
                    if (server.m_failed)
                    {
                        // A process started for that name could attach to a
                        // segment another program holds under it.
                        m_launcher.reset();
                        m_log.Add(QmLogV2::g_info, "StartRemoteModule: no segment, no MediaBridge is started");
                        RetryCreate();
                        return;
                    }
                    if (m_failedCreates != 0)
                        m_log.Add(QmLogV2::g_info, "Segment made after {} failed creates", m_failedCreates);
                    m_failedCreates = 0;
                    m_createDelays.Reset();
                    // Ahead of whatever the channel side carries in from now on.
                    m_keptForCreate.HandOver([this](const Utils::ByteArray& data) { m_transpServer->SendData(data); });
                    // The segment exists before the process that attaches to it starts.
                    m_launcher = m_launchClient(m_log, server.m_name, [this]() { OnMediaBridgeEnded(); });
                }

                // A failed create is no drop: a shortage of segments, key
                // files or memory may pass, and counted as drops a few quick
                // tries would spend the whole budget on it. The side is
                // tried again on growing delays while the channel side stays
                // Connected. Its session stays up meanwhile, and its sender
                // sends nothing again: what it carries in is kept for the
                // side that the tries make.
                void RetryCreate()
                {
                    // It would report the failure later: it goes unheard.
                    const std::wstring reason = m_transpServer->GetState().text;
                    m_transpServer.reset();
                    const int delayMs = m_createDelays.Next();
                    // Said loud once a run, the reason with every try.
                    ++m_failedCreates;
                    m_log.Add(m_failedCreates == 1 ? QmLogV2::g_error : QmLogV2::g_info,
                              L"Segment create failed, next try in {} ms: {}", delayMs, reason);
                    m_createRetry.Start([this]() { StartRemoteModule(); }, delayMs, false);
                    m_awaitingCreate = true;
                }

                // Past what is kept the payload is not dropped alone: the
                // side being made goes as a dropped one does, so that the
                // session that carried it ends and its sender sends again.
                void KeepForCreate(const Utils::ByteArray& data)
                {
                    // That session is ending already.
                    if (m_serverDropped || m_keptForCreate.Keep(data))
                        return;
                    m_createRetry.Stop();
                    m_keptForCreate.Clear();
                    DropServer();
                }

                void ShutdownRemoteModule()
                {
                    m_log.Add(QmLogV2::g_info, "ShutdownRemoteModule");
                    m_attachGrace.Stop();
                    m_createRetry.Stop();
                    // The session that carried it in is ending.
                    m_awaitingCreate = false;
                    m_keptForCreate.Clear();
                    m_launcher.reset();
                    m_transpServer.reset();
                }

                void RestoreRestartLimit()
                {
                    m_log.Add(QmLogV2::g_info, "Restore restart limit by timeout: {}->{}", m_restartLimit,
                              c_remoteRestartLimit);
                    m_restartLimit = c_remoteRestartLimit;
                    // Behind the teardown of a drop that has just found the
                    // budget spent, if one is queued.
                    PutFunctor([this]() {
                        if (!m_downForBudget)
                            return;
                        m_downForBudget = false;
                        m_log.Add(QmLogV2::g_info, "Restart budget is back: the channel side is asked to reconnect");
                        m_transpClient->Disconnect(true);
                    });
                }

                QmLogV2::Log m_log;
                const PluginBridgeProf::CreateServerFn m_createServer;
                const PluginBridgeProf::LaunchClientFn m_launchClient;
                std::unique_ptr<IMbcTransp> m_transpServer;          // while the media bridge side exists
                std::unique_ptr<IMbcTransp> m_transpClient;          // the channel side, for the whole life
                std::unique_ptr<EventsDisp> m_serverEvents;          // replaced at each start of the media bridge side
                std::unique_ptr<EventsDisp> m_clientEvents;
                std::unique_ptr<Utils::IVirtualDestroy> m_launcher; // while the side exists, unless its segment failed
                iCore::MsgTimerEx m_attachGrace;                    // while the side's ended process may still attach
                iCore::MsgTimerEx m_createRetry;                    // while a failed create waits for its next try
                bool m_awaitingCreate = false;                      // likewise; the side is made again
                // What the channel side carries in while the side is made
                // again, for the side the tries make.
                MediaBridgeControl::KeptPayloads m_keptForCreate;
                VdiCommon::RetryDelays m_createDelays;              // started over by a made segment
                int m_failedCreates = 0;                            // since the last made segment
                int m_restartLimit;                                 // restarts left in the budget
                // The last drop found the budget spent and disconnected the
                // channel side for good; its Connected clears it.
                bool m_downForBudget = false;
                bool m_serverDropped = false;                       // the side's teardown is posted; a new side clears it
                bool m_serverAttached = false;                      // the side has been Connected; a new side clears it
                bool m_endSeen = false;                             // the side's process ended; a new side clears it
                CrashReporterTestUtils::CrashFromConfig m_crashFromConfig;
                const QmLogV2::Tag m_packetTag;
            };

            PluginBridgeProf::ServerTransp CreateShMemServer(QmLogV2::Log& log,
                                                             MediaBridgeControl::IMbcTranspEvents& events)
            {
                const std::string name = "SpAppShMem" + std::to_string(Platform::GetSystemTickCount());
                const MediaBridgeControl::ShMemArg arg = MediaBridgeControl::ShMemArg::GetShMemArg(name);
                PluginBridgeProf::ServerTransp res;
                auto transp = std::make_unique<MediaBridgeControl::ShMemTransp>(log, arg, events, true);
                res.m_failed = transp->Failed();
                res.m_transp = std::move(transp);
                res.m_name = name;
                return res;
            }

            std::unique_ptr<Utils::IVirtualDestroy> LaunchMediaBridge(QmLogV2::Log& log, const std::string& shMemName,
                                                                      const PluginBridgeProf::ProcessEndedFn& onEnded)
            {
                return std::make_unique<BridgeLauncher>(log, QString::fromStdString(shMemName), onEnded);
            }
        }

        void PluginBridgeProf::AssertValid() const
        {
            ESS_ASSERT(m_createServer && m_launchClient);
        }

        std::unique_ptr<Utils::VirtDestroyList> StartBridge()
        {
            QmLogV2::RootNode().Add(QmLogV2::g_info, "Run shared memory transport");
            PluginBridgeProf prof;
            prof.m_createServer = &CreateShMemServer;
            prof.m_launchClient = &LaunchMediaBridge;
            auto res = std::make_unique<Utils::VirtDestroyList>();
            res->Add(ExecPluginBridge(prof));
            return res;
        }

        std::unique_ptr<Utils::IVirtualDestroy> ExecPluginBridge(const PluginBridgeProf& prof)
        {
            iCore::ThreadRunnerFuncProfile profile;
            profile.m_stopMode = 0;
            profile.m_name = "Bridge";
            profile.m_priority = Platform::Thread::LowPriority;
            profile.m_creationTimeoutMs = 0;
            profile.m_joinTimeoutMs = 0;
            profile.m_skipThreadChecks = true;
            // The thread owns the relay and deletes it when it stops.
            const auto init = [prof](iCore::MsgThread& thread) { new Bridge(thread, prof); };
            return std::make_unique<Utils::details::VirtDestroyHolder<iCore::ThreadRunnerFunc>>(
                boost::function<void()>(), profile, init);
        }
    }
}
