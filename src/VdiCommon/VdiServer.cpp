/*
 * Runs a virtual channel on a polling thread and turns what happens there into events and send
 * completions on the owner's thread. CreateLowLevelTransport checks the environment and builds the
 * transport; Start makes the thread and a driver on it, whose timer tries to open the channel or
 * reads it, depending on the driver's state. Packets go the other way as functors posted to the
 * driver, and their results are posted back. The two sides use no lock: the driver pointer is
 * written while the owner waits in Start, and packet data crosses as copies held by the functors.
 */
#include "VdiCommon/VdiServer.h"

#include <exception>

#include <QDateTime>

#include "ESS/Assert.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/Tag.h"
#include "Utils/Base/Statistics.h"
#include "Utils/Memory/FuncRAII.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimerEx.h"
#include "iCore/ThreadRunnerFunc.h"

namespace VdiCommon
{
    namespace
    {
        // One period serves both jobs: with a channel open it limits reading to about 1000 / 50 =
        // 20 reads a second, and without one it is the pause between tries to open it.
        const int c_pollPeriodMs = 50;

        using DoneFn = boost::function<void(SendDataRes const&)>;
        using Stat = Utils::StatisticElement<int, std::int64_t, std::uint32_t>;

        // Called on the driver thread, so an implementation has to move the work to its own thread
        // before it touches state that lives there.
        class IDriverToOwner : public Utils::IBasicInterface
        {
        public:
            virtual void OnBreak() = 0;
            virtual void OnConnected(bool connected, unsigned long buffLen) = 0;
            virtual void OnDataReceived(Utils::ByteArray const& data) = 0;
        };

        // Break is never entered by this driver.
        class State : public Utils::ComparableT<State>, public QmMeta::SmartEnum
        {
            QMMETA_SMART_ENUM_BODY(State, (Unknown, 0), (NoHandle, 1), (Connected, 2), (Break, 3))
        };

        // Owns the open channel handle and polls it; lives on the driver
        // thread, which owns and deletes it.
        class Driver : public iCore::MsgObject
        {
        public:
            Driver(iCore::MsgThread& thread, IDriverToOwner& owner, QmLogV2::Log& parentLog,
                   CreateChannelFn const& createChannel)
                : iCore::MsgObject(thread, OwnedByThread),
                  m_owner(owner),
                  m_log(parentLog, "Driver", false, QmLogV2::ChildrenDetach::Forbidden),
                  m_createChannelCallback(createChannel),
                  m_timer(thread)
            {
            }

            ~Driver() override
            {
                m_log.Add(QmLogV2::g_info, "Try connect stats: {}", GetStats(m_tryConnectStats));
                m_log.Add(QmLogV2::g_info, "Read channel stats: {}", GetStats(m_readChannelStats));
                // The creation callback was given m_log and the handle may still use it, so the
                // handle goes while the log is alive.
                m_chHandle.reset();
            }

            // Start posts this before it publishes the driver pointer, so it is queued ahead of
            // any Write. The state leaves Unknown before the timer starts, because OnTimer treats
            // Unknown as fatal.
            void StartStep()
            {
                SetState(State::NoHandle);
                m_timer.Start([this]() { OnTimer(); }, c_pollPeriodMs, true);
            }

            // The completion leaves on every path out of here.
            void Write(Utils::ByteArray const& data, DoneFn const& done)
            {
                // Failed stands unless the handle answers, so a packet sent while the channel is
                // closed, or an empty one, completes as Failed. The guard below holds res by
                // reference and reports the value it has on leaving, also when the handle's Write
                // throws; res has to be declared first to outlive the guard.
                SendDataRes res = SendDataRes::Failed;
                const Utils::FuncRAII complete([&res, &done]() { done(res); });
                if (m_chHandle && !data.IsEmpty())
                    res = m_chHandle->Write(data);
            }

        private:
            static std::string GetStats(Stat const& element)
            {
                // Without a sample there is nothing to average. After samples of 2, 4 and 9 ms the
                // average is 5, the minimum 2, the maximum and the last 9, the sum 15 and the
                // count 3.
                if (element.Empty())
                    return "N/A";
                return fmt::format("Avg {} ms; min {} ms; max {} ms; last {} ms; sum {} ms, cnt {}",
                                   element.Average(), element.Min(), element.Max(), element.Last(), element.Sum(),
                                   element.Count());
            }

            static int MsSince(QDateTime const& start)
            {
                return static_cast<int>(start.msecsTo(QDateTime::currentDateTime()));
            }

            void SetState(State::EnumType next)
            {
                // Logged before the assignment, while m_state still holds the old value.
                m_log.Add(QmLogV2::g_info, "State changed: {} -> {}", m_state.ToString(), State(next).ToString());
                m_state = next;
            }

            // One tick does one step, a try to open or a single read. A channel opened in this
            // tick is first read in the next, about 50 ms later, and one found closed is tried
            // again in the next.
            void OnTimer()
            {
                ESS_ASSERT(m_state != State::Unknown);
                if (m_state == State::NoHandle)
                    TryConnect();
                else if (m_state == State::Connected)
                    ReadChannel();
            }

            void TryConnect()
            {
                const QDateTime start = QDateTime::currentDateTime();
                // An empty result leaves the state at NoHandle, so the next tick tries again.
                // Failed tries are timed too: the count in the final statistics is of attempts,
                // not of connections.
                m_chHandle = m_createChannelCallback(m_log);
                m_tryConnectStats.Add(MsSince(start));
                if (m_chHandle)
                    Connected(m_chHandle->GetBuffLen());
            }

            void Connected(std::size_t buffLen)
            {
                // Checked before the state changes and before the owner is told, so a listener is
                // not handed a packet limit of 0.
                ESS_ASSERT(buffLen > 0);
                m_log.Add(QmLogV2::g_info, "Channel connected");
                SetState(State::Connected);
                m_owner.OnConnected(true, static_cast<unsigned long>(buffLen));
            }

            void ReadChannel()
            {
                ESS_ASSERT(m_chHandle != 0);
                const QDateTime start = QDateTime::currentDateTime();
                const IChannelHandle::ReadResult res = m_chHandle->Read();
                m_readChannelStats.Add(MsSince(start));
                // On status 1 the handle goes and the state returns to NoHandle before the owner
                // is told, which leaves the driver ready to reopen. Status 0 with data is passed
                // on. Status 0 without data, or another value such as the initial 2, produces no
                // event and keeps the channel open.
                if (res.status == 1)
                {
                    m_chHandle.reset();
                    SetState(State::NoHandle);
                    m_log.Add(QmLogV2::g_info, "Channel closed");
                    m_owner.OnConnected(false, 0);
                }
                else if (res.status == 0 && !res.data.IsEmpty())
                {
                    m_owner.OnDataReceived(res.data);
                }
            }

            // The transport. It outlives the driver because its destructor stops the driver thread
            // first.
            IDriverToOwner& m_owner;
            QmLogV2::Log m_log;
            const CreateChannelFn m_createChannelCallback;
            iCore::MsgTimerEx m_timer;
            State m_state = State::Unknown;
            std::unique_ptr<IChannelHandle> m_chHandle;
            Stat m_tryConnectStats;
            Stat m_readChannelStats;
        };

        // The transport object on the owner's thread; every driver
        // notification is posted here before it reaches the listener.
        class VdiVirtualChannelImpl : public ILowLevelTransport, public IDriverToOwner, public iCore::MsgObject
        {
        public:
            explicit VdiVirtualChannelImpl(VdiServerEnv const& env)
                : iCore::MsgObject(env.m_msgThread, OwnedByCreator),
                  m_log(env.m_log, "VdiVirtChImpl", false, QmLogV2::ChildrenDetach::Forbidden),
                  m_env(env)
            {
            }

            ~VdiVirtualChannelImpl() override
            {
                CheckContext();
                // Stops the driver thread, which deletes the driver, before
                // anything the driver refers to goes.
                m_runner.reset();
            }

            // Without a driver, onDone runs inside this call, before SendPacket returns. Otherwise
            // the answer comes later, after one hop to the driver thread for the write and one
            // back, so a caller has to cope with both.
            void SendPacket(Utils::ByteArray const& data, DoneFn const& onDone) override
            {
                CheckContext();
                if (m_driver == nullptr)
                {
                    onDone(SendDataRes::Failed);
                    return;
                }
                Driver* driver = m_driver;
                // Called on the driver thread, where this is still valid because the destructor
                // stops that thread before the object goes. PutFunctor inside it is the
                // transport's own and leads to the owner's thread; the one below is the driver's.
                const DoneFn complete = [this, onDone](SendDataRes const& res) {
                    PutFunctor([onDone, res]() { onDone(res); });
                };
                driver->PutFunctor([driver, data, complete]() { driver->Write(data, complete); });
            }

            void Start() override
            {
                CheckContext();
                // While a runner exists, a second Start ends here instead of making a second
                // thread and driver.
                ESS_ASSERT(!m_runner);
                iCore::ThreadRunnerFuncProfile profile;
                profile.m_stopMode = 0;
                profile.m_name = "VdiSrvMsgThread";
                profile.m_priority = Platform::Thread::LowPriority;
                profile.m_creationTimeoutMs = 0;
                profile.m_joinTimeoutMs = 0;
                // m_driver is written there while this thread waits for the runner.
                m_runner = std::make_unique<iCore::ThreadRunnerFunc>(profile, [this](iCore::MsgThread& thread) {
                    Driver* driver = new Driver(thread, *this, m_log, m_env.m_createHandleCallback);
                    // Posted rather than called, so polling begins from the driver's message queue
                    // and not inside this start function.
                    driver->PutFunctor([driver]() { driver->StartStep(); });
                    m_driver = driver;
                });
            }

        private:
            void OnBreak() override
            {
                PutFunctor([this]() {
                    m_runner.reset();
                    m_driver = nullptr;
                });
            }

            // Called on the driver thread. The listener hears of the change later, from the
            // owner's message loop, when the channel may already have changed again.
            void OnConnected(bool connected, unsigned long buffLen) override
            {
                PutFunctor([this, connected, buffLen]() { m_env.m_events.OnConnected(connected, buffLen); });
            }

            void OnDataReceived(Utils::ByteArray const& data) override
            {
                // Captured by value, because the driver's read result ends with the tick that
                // produced it.
                PutFunctor([this, data]() { m_env.m_events.OnDataRecv(data); });
            }

            QmLogV2::Log m_log;
            // Constant after construction, so the driver thread can take the creation callback
            // from it without a lock.
            const VdiServerEnv m_env;
            std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
            Driver* m_driver = nullptr; // owned by the driver thread
        };
    }

    // Passes when both callbacks are set, in spite of the name. It has to come before their first
    // use, since calling an empty boost::function throws.
    void VdiServerEnv::AssertEmpty() const
    {
        ESS_ASSERT(m_getVdiInfoCallback);
        ESS_ASSERT(m_createHandleCallback);
    }

    std::unique_ptr<ILowLevelTransport> CreateLowLevelTransport(VdiServerEnv const& env)
    {
        env.AssertEmpty();
        // The answer counts here just as present or absent; the kind and the names in it are not
        // read. An absent one is a normal case and is not logged.
        if (!env.m_getVdiInfoCallback())
            return nullptr;
        try
        {
            // A standard exception from construction becomes an error line and an empty result.
            // The caller gets the same null as outside a session, and the log tells the two apart.
            return std::make_unique<VdiVirtualChannelImpl>(env);
        }
        catch (std::exception const& e)
        {
            env.m_log.Add(QmLogV2::g_error, "Failed to init CitrixQmVirtualChannelLLTransport: {}", e.what());
            return nullptr;
        }
    }
}
