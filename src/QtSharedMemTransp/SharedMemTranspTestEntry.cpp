// The named entry "SharedMemTranspTest": a soak test of the shared-memory
// transport carrying control packets. Two processes run it with one segment
// name, one as the server ("1") and one as the client ("0"):
//     /entry SharedMemTranspTest <boolIsServer> <memName>
// Once connected, each side sends numbered packets of random size in random
// bursts and checks that the peer's numbers arrive in order. It prints its
// state changes, a wrong number and its traffic every 15 s on standard
// output, and runs until the link leaves Connected, a number is out of order
// or a key is pressed. The server first prints "key folder: <folder>", the
// private folder of its segment's key file: the client must be started with
// it as its TMPDIR. The entry returns 0 in every case; a boolean it cannot
// read throws out of it. SharedMemTranspTestEntry.h runs the same with other
// times.

#include <cstdint>
#include <iostream>
#include <string>
#include <variant>

#include <boost/make_shared.hpp>
#include <fmt/format.h>

#include <QString>

#include "MbProtocol/MbProto.h"
#include "Platform/PlatformServices.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmMeta/QmMetaObject.h"
#include "QtSharedMemTransp/SharedMemTransp.h"
#include "QtSharedMemTransp/SharedMemTranspTestEntry.h"
#include "Utils/App/AppEntry.h"
#include "Utils/Base/Random.h"
#include "Utils/Base/Statistics.h"
#include "Utils/Memory/ByteArray.h"
#include "Utils/Qt/QtHelpers.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunnerFunc.h"

namespace QtSharedMemTransp
{
    namespace
    {
        class TestPacket : public QmMeta::Object
        {
        public:
            TestPacket() { Clear(); }

            QmMeta::InfoPtr MakeMetaInfo() override
            {
                auto info = boost::make_shared<QmMeta::Info>(this);
                info->Add("m_packetNum", &m_packetNum);
                info->Add("m_payload", &m_payload);
                return info;
            }

            int m_packetNum;
            Utils::ByteArray m_payload;
        };

        // One command in each direction: either side sends and reads it as 0.
        class RequestList : public MbProtocol::CommandList
        {
        public:
            RequestList() : CommandList(true) { Add<TestPacket>(); }
        };

        class RespList : public MbProtocol::CommandList
        {
        public:
            RespList() : CommandList(false) { Add<TestPacket>(); }
        };

        using Stats = Utils::StatisticElement<int, long, unsigned int>;

        void PrintLine(const std::string& line)
        {
            std::cout << line << std::endl;
        }

        std::string StatsText(const Stats& stats)
        {
            if (stats.Empty())
                return "(empty)";
            const QString size = Utils::PrefixFormat(static_cast<long>(stats.Sum()), 1024, 1, QStringLiteral("%1%2"));
            return fmt::format("packets {}, size {}", stats.Count(), size.toStdString());
        }

        // Lives on its own message thread, which owns and deletes it when it stops.
        class Test : public iCore::MsgObject
        {
        public:
            Test(iCore::MsgThread& thread, bool isServer, const std::wstring& memName, const SoakTimes& times)
                : iCore::MsgObject(thread, OwnedByThread),
                  m_log(QmLogV2::RootNode(), "Test", false, QmLogV2::ChildrenDetach::Forbidden), m_isServer(isServer),
                  m_proto(isServer, m_log, [this](const Utils::ByteArray& bytes) { SendData(bytes); },
                          [this](const MbProtocol::Packet& packet) { return OnPacket(packet); })
            {
                m_random.SetState(isServer ? 1 : 10);

                const EventFn eventFn = [this](const EventVariant& event) { OnEvent(event); };
                if (isServer)
                {
                    ServerProfile profile;
                    profile.m_name = memName;
                    profile.m_eventFn = eventFn;
                    profile.m_sendQueueFactor = c_sendQueueFactor;
                    profile.m_peerTimeoutMs = times.m_peerTimeoutMs;
                    profile.m_sizeA = c_ringSize;
                    profile.m_sizeB = c_ringSize;
                    m_transp = CreateServer(profile);
                    // The client process finds the segment with this as its TMPDIR.
                    if (m_transp->GetStatus().m_state != Status::State::Error)
                        PrintLine("key folder: " + KeyFileDir());
                }
                else
                {
                    ClientProfile profile;
                    profile.m_name = memName;
                    profile.m_eventFn = eventFn;
                    profile.m_sendQueueFactor = c_sendQueueFactor;
                    profile.m_peerTimeoutMs = times.m_peerTimeoutMs;
                    m_transp = CreateClient(profile);
                }

                PutFunctor([this]() { PrintStats(); }, times.m_statsPeriodMs, true);
                PutFunctor(
                    [this]() {
                        if (Platform::KeyWasPressed() >= 1)
                            getMsgThread().Break();
                    },
                    c_keyPeriodMs, true);
            }

        private:
            static constexpr double c_sendQueueFactor = 32.0;
            static constexpr std::uint32_t c_ringSize = 4096;
            static constexpr int c_keyPeriodMs = 1000;

            using Proto = MbProtocol::MbProto<1, RequestList, RespList>;

            void SendData(const Utils::ByteArray& bytes) { m_transp->Send(bytes); }

            bool OnPacket(const MbProtocol::Packet& packet)
            {
                const boost::shared_ptr<TestPacket> received = packet.As<TestPacket>();
                if (!received)
                {
                    // A newer peer's command: not numbered, dropped.
                    PrintLine(fmt::format("Recv unknown command {}", packet.Header().cmd.Value()));
                    return true;
                }
                const auto num = static_cast<std::uint32_t>(received->m_packetNum);
                if (num != m_recvNum)
                {
                    PrintLine(fmt::format("Recv wrong num {}, excpected {}", num, m_recvNum));
                    getMsgThread().Break();
                }
                m_recvNum = num + 1;
                m_recvStats.Add(static_cast<int>(received->m_payload.Size()));
                return true;
            }

            void OnEvent(const EventVariant& event)
            {
                if (std::holds_alternative<Event::StateChanged>(event))
                {
                    const Status status = m_transp->GetStatus();
                    std::string line = "state: " + status.m_state.ToString();
                    if (!status.m_text.empty())
                        line += "; " + Utils::UnicodeToLocaleString(status.m_text);
                    PrintLine(line);
                    if (status.m_state == Status::State::Connected)
                        ScheduleSend();
                    else
                        getMsgThread().Break();
                }
                else if (const auto* data = std::get_if<Event::Data>(&event))
                {
                    m_proto.PutData(data->m_bytes);
                }
                else if (std::holds_alternative<Event::SendBuffEmpty>(event))
                {
                    ScheduleSend();
                }
            }

            void ScheduleSend()
            {
                const int delayMs = 30 + static_cast<int>(m_random.Next(91));
                PutFunctor(
                    [this]() {
                        const std::uint32_t n = m_random.Next(6);
                        for (std::uint32_t i = 0; i <= n; ++i)
                            PutFunctor([this]() { SendSeries(); });
                    },
                    delayMs, false);
            }

            void SendSeries()
            {
                const std::uint32_t size = 819 + m_random.Next(5326);
                const auto fill = static_cast<std::uint8_t>(m_random.Next(256));
                TestPacket packet;
                packet.m_packetNum = static_cast<int>(m_sendNum++);
                packet.m_payload = Utils::ByteArray(size, fill);
                m_proto.Send(1, 1, packet);
                m_sendStats.Add(static_cast<int>(size));
            }

            void PrintStats()
            {
                PrintLine(fmt::format("recv {}; send {}", StatsText(m_recvStats), StatsText(m_sendStats)));
            }

            QmLogV2::Log m_log;
            [[maybe_unused]] const bool m_isServer;
            std::unique_ptr<ITransp> m_transp;
            Proto m_proto;
            Utils::Random m_random;
            std::uint32_t m_recvNum = 0;
            std::uint32_t m_sendNum = 0;
            Stats m_recvStats;
            Stats m_sendStats;
        };

        int SharedMemTranspTest(const Utils::ArgStringList& args)
        {
            return RunSharedMemSoak(args, SoakTimes());
        }

        const Utils::AppEntryItem g_entry("SharedMemTranspTest", &SharedMemTranspTest, true);
    }

    int RunSharedMemSoak(const Utils::ArgStringList& args, const SoakTimes& times)
    {
        if (args.size() != 2)
        {
            PrintLine("usage: boolIsServer memName");
            return 0;
        }
        const bool isServer = LexicalCast<bool>(args[0]);
        const std::wstring memName = Utils::LocaleStringToUnicode(args[1]);

        iCore::ThreadRunnerFuncProfile profile;
        profile.m_stopMode = 1;
        profile.m_name = "Test";
        profile.m_priority = Platform::Thread::LowPriority;
        {
            // Stop mode 1: destroying the runner waits until the test stops
            // its own thread.
            iCore::ThreadRunnerFunc runner(profile, [isServer, memName, times](iCore::MsgThread& thread) {
                new Test(thread, isServer, memName, times);
            });
        }
        return 0;
    }
}
