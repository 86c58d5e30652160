#pragma once

// The server of the virtual-channel echo test. The peer in the session sends
// packets of consecutive unsigned 32-bit numbers in host byte order, a series
// from 0 to 9999 over as many packets as it likes (the last size % 4 bytes of
// a packet are not looked at). The server checks that each packet continues
// the series, reports the progress, and sends every packet back unchanged,
// split to the channel's maximum packet size; the echo does not depend on
// the check.
//
// Reports ("Output") go to the log "EchoServer", a child of the root node,
// and as lines to the wide standard output, each written whole while the C
// stream stdout is locked:
//   "EchoServer starting."                  the transport was made and started
//   "OnConnected: true" | "... false"       the channel's state; restarts the series
//   "Packet received, percent: 10.0"        progress after each packet
//   "Test failed. Invalid number sequence, expected E, actual A."
//                                           the rest of that packet is skipped;
//                                           the next must continue from E
//   "Packet received, percent: 100" and 27 "=" once a series is complete; the
//                                           rest of that packet is skipped
//
// A packet that arrives while the channel has not reported a maximum (none
// above 0) goes back whole: there is no size to split it to, and the
// transport's answer, logged as "SendDataRes: <name>", tells whether the
// channel took it. Send results are only logged, never retried.
//
// Ownership: made by a creation function on the message thread that then
// owns and deletes it; owns the transport that the function makes. When no
// transport can be made, it logs so and stops its message thread.
//
// Threads: that message thread only; the transport raises its events there.
//
// Fatal: an empty creation function ("llCreateCallback"); a null packet
// ("!IsNull()").

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/Tag.h"
#include "Utils/Memory/ByteArray.h"
#include "VdiCommon/LowLevelTransport.h"
#include "VdiCommon/SendDataRes.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace Tests
{
    namespace Vdi
    {
        namespace Client
        {
            class VdiTestEchoServer : public iCore::MsgObject, public VdiCommon::ILowLevelTransportEvents
            {
            public:
                // The numbers of one series: 0 to c_seriesLength - 1.
                static constexpr std::uint64_t c_seriesLength = 10000;

                explicit VdiTestEchoServer(const VdiCommon::TranspCreationFunc& llCreateCallback)
                    : iCore::MsgObject(OwnedByThread),
                      m_log(QmLogV2::RootNode(), "EchoServer", false, QmLogV2::ChildrenDetach::Forbidden)
                {
                    ESS_ASSERT(llCreateCallback);
                    m_transport = llCreateCallback(VdiCommon::LlEnvToCreate{getMsgThread(), m_log, *this});
                    if (!m_transport)
                    {
                        m_log.Add(QmLogV2::g_info, "Something went wrong, cannot create Citrix env");
                        getMsgThread().Break();
                        return;
                    }
                    m_transport->Start();
                    Output(L"EchoServer starting.");
                }

                ~VdiTestEchoServer() override
                {
                    // The transport's log is a child of ours and must go first.
                    m_transport.reset();
                }

                void OnConnected(bool connected, unsigned long maxPacketSize) override
                {
                    CheckContext();
                    Output(fmt::format(L"OnConnected: {}", connected));
                    m_log.Add(QmLogV2::g_info, "Client side max buffer lenght: {}", maxPacketSize);
                    m_counter = 0;
                    m_maxPacketSize = maxPacketSize;
                }

                void OnDataRecv(const Utils::ByteArray& data) override
                {
                    CheckContext();
                    m_log.Add(QmLogV2::g_info, "OnDataReceived, packet size: {}", data.Size());
                    ProcessData(data);
                    PutFunctor([this, data]() { Echo(data); });
                }

            private:
                void ProcessData(const Utils::ByteArray& data)
                {
                    data.AssertIsNotNull();
                    const std::uint64_t first = m_counter;
                    const std::size_t count = data.Size() / sizeof(std::uint32_t);
                    const std::uint8_t* bytes = data.Data();
                    for (std::size_t i = 0; i < count; ++i)
                    {
                        std::uint32_t value = 0;
                        std::memcpy(&value, bytes + i * sizeof(value), sizeof(value));
                        const std::uint64_t expected = first + i;
                        if (value != expected)
                        {
                            Output(fmt::format(L"Test failed. Invalid number sequence, expected {}, actual {}.",
                                               expected, value));
                            break;
                        }
                        m_counter = expected + 1;
                        if (expected == c_seriesLength - 1)
                        {
                            Output(fmt::format(L"Packet received, percent: {}", 100.0));
                            Output(L"===========================");
                            m_counter = 0;
                            return;
                        }
                    }
                    Output(fmt::format(L"Packet received, percent: {:.{}f}",
                                       static_cast<double>(m_counter) * 100 / static_cast<double>(c_seriesLength),
                                       1));
                }

                void Echo(const Utils::ByteArray& data)
                {
                    if (m_maxPacketSize == 0 || data.IsNull() || data.Size() <= m_maxPacketSize)
                    {
                        Send(data);
                        return;
                    }
                    for (const Utils::ByteArray& piece : data.SplitBySize(static_cast<std::size_t>(m_maxPacketSize)))
                        Send(piece);
                }

                void Send(const Utils::ByteArray& packet)
                {
                    m_transport->SendPacket(packet,
                                            [this](const VdiCommon::SendDataRes& result) { SendDataRes(result); });
                }

                void SendDataRes(const VdiCommon::SendDataRes& result)
                {
                    m_log.Add(QmLogV2::g_info, "SendDataRes: {}", result.ToString());
                }

                void Output(const std::wstring& text)
                {
                    m_log.Add(QmLogV2::g_info, text.c_str());
                    // The stream writes character by character; holding the C
                    // stream keeps the line whole among the host's own output.
                    ::flockfile(stdout);
                    std::wcout << text << std::endl;
                    ::funlockfile(stdout);
                }

                std::unique_ptr<VdiCommon::ILowLevelTransport> m_transport;
                QmLogV2::Log m_log;
                std::uint64_t m_counter = 0;       // the number the next value must carry
                std::uint64_t m_maxPacketSize = 0; // 0 until the channel reports one
            };
        }
    }
}
