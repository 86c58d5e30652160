#pragma once

// The ends of the relay as real as a test process allows: the softphone (the
// stand-in client with the driver core of the program, and the server end of
// the session transport over it) and the media bridge processes (client-mode
// shared-memory transports). Each lives on a message thread of its own and
// tells a NoteBoard what it sees.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "MediaBridgeControl/ShMemTransp.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Log.h"
#include "Support/NoteBoard.h"
#include "Utils/Memory/ByteArray.h"
#include "Utils/Text/StringConv.h"
#include "VdiCommon/MbcAdapter.h"
#include "ica-host/IcaHost.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgTimerEx.h"

namespace RelayTestSupport
{
    using TestSupport::NoteBoard;

    constexpr int c_warmUpPolls = 100;
    // The client polls every few milliseconds.
    constexpr int c_pollMs = 5;
    // The peer time-out of both ends of a segment: a machine that holds a
    // thread up must not end the link (no case here is about the time-out).
    constexpr int c_patientMs = 60000;
    constexpr unsigned long c_maxWriteSize = 1400;

    inline std::string Narrow(const std::wstring& text)
    {
        return Utils::WstringToUtf8(text);
    }

    inline Utils::ByteArray Bytes(const std::string& text)
    {
        return Utils::ByteArray(text.data(), text.size(), 0);
    }

    inline std::string Text(const Utils::ByteArray& data)
    {
        return data.IsEmpty() ? std::string() : Utils::ByteArrayToString(data);
    }

    // One message thread of the test; its objects are made, used and
    // destroyed there.
    class TestThread
    {
    public:
        explicit TestThread(const std::string& name)
            : m_thread(new iCore::MsgThread(name, Platform::Thread::NormalPriority, true, 0))
        {
        }

        iCore::MsgThread& Thread() { return *m_thread; }

        void On(const boost::function<void()>& fn) { ASSERT_TRUE(iCore::MsgThreadFnBlocked(*m_thread, fn)); }

    private:
        std::unique_ptr<iCore::MsgThread> m_thread;
    };

    // The channel as the softphone's session transport sees it: packets
    // it sends are delivered to the stand-in client, and what the driver
    // writes is collected by polling the client, as the client polls.
    class PeerChannel : public VdiCommon::ILowLevelTransport
    {
    public:
        PeerChannel(const VdiCommon::LlEnvToCreate& env, PlatformSim::IcaHost& host)
            : m_msgObject(env.thread, iCore::MsgObject::OwnedByCreator),
              m_events(env.events),
              m_host(host),
              m_pollTimer(env.thread)
        {
        }

        void Start() override
        {
            m_msgObject.PutFunctor([this]() {
                m_events.OnConnected(true, c_maxWriteSize);
                m_pollTimer.Start([this]() { Poll(); }, c_pollMs, true);
            });
        }

        void SendPacket(const Utils::ByteArray& data,
                        const boost::function<void(const VdiCommon::SendDataRes&)>& onDone) override
        {
            const std::vector<std::uint8_t> packet(data.Data(), data.Data() + data.Size());
            const bool taken = m_host.Deliver(packet) == 0;
            onDone(VdiCommon::SendDataRes(taken ? VdiCommon::SendDataRes::Ok : VdiCommon::SendDataRes::Failed));
        }

    private:
        void Poll()
        {
            m_host.Poll();
            for (const std::vector<std::uint8_t>& write : m_host.TakeWrites())
                m_events.OnDataRecv(Utils::ByteArray(write.data(), write.size(), 0));
        }

        // First in, last out: whatever it posted or armed goes with it.
        iCore::MsgObject m_msgObject;
        VdiCommon::ILowLevelTransportEvents& m_events;
        PlatformSim::IcaHost& m_host;
        iCore::MsgTimerEx m_pollTimer;
    };

    // The softphone: the stand-in client with this program's driver core
    // and the server end of the session transport over it, on a thread
    // of their own (the client's calls all come from one thread). Notes
    // "peer <state>" and keeps the bytes it receives under "peer".
    class Softphone : public MediaBridgeControl::IMbcTranspEvents
    {
    public:
        explicit Softphone(NoteBoard& board)
            : m_board(board),
              m_log(QmLogV2::RootNode(), "Softphone", false, QmLogV2::ChildrenDetach::Forbidden),
              m_thread("Softphone")
        {
        }

        ~Softphone() override { Close(); }

        // The driver open and past its warm-up, the session's server end waiting.
        void Open()
        {
            m_thread.On([this]() {
                PlatformSim::IcaHostOptions options;
                options.driverPath = ""; // this program: its exported glue
                options.maxWriteSize = c_maxWriteSize;
                m_host = std::make_unique<PlatformSim::IcaHost>(options, [](const std::string&) {});
                m_host->Load();
                ASSERT_EQ(m_host->Open(), 0);
                for (int i = 0; i < c_warmUpPolls; ++i)
                    m_host->Poll();
                const VdiCommon::TranspCreationFunc channel = [this](const VdiCommon::LlEnvToCreate& env) {
                    return std::unique_ptr<VdiCommon::ILowLevelTransport>(new PeerChannel(env, *m_host));
                };
                const VdiCommon::MbcAdapterEnv env{m_thread.Thread(), m_log, true, *this, channel,
                                                   boost::none, false};
                m_transp = VdiCommon::CreateTransport(env);
            });
        }

        // The driver's close as well: after the relay is gone.
        void Close()
        {
            m_thread.On([this]() {
                m_transp.reset();
                if (m_host)
                {
                    EXPECT_EQ(m_host->Close(), 0);
                }
                m_host.reset();
            });
        }

        void Send(const std::string& bytes)
        {
            m_thread.On([&]() { m_transp->SendData(Bytes(bytes)); });
        }

        // The softphone's own disconnect: nobody asks for a restart.
        void Disconnect()
        {
            m_thread.On([this]() { m_transp->Disconnect(false); });
        }

        void Settle()
        {
            m_thread.On([]() {});
        }

    private:
        void OnStateChanged() override { m_board.Note("peer " + Narrow(m_transp->GetState().ToString())); }
        void OnRecvData(const Utils::ByteArray& data) override { m_board.Received("peer", Text(data)); }

        NoteBoard& m_board;
        QmLogV2::Log m_log;
        TestThread m_thread;
        std::unique_ptr<PlatformSim::IcaHost> m_host; // the thread only
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_transp;         // the thread only
    };

    // The media bridge processes: client-mode transports on a thread of
    // their own, one per segment, numbered as the segments are. Notes
    // "mb<n> <state>" and keeps the bytes each receives under "mb<n>".
    class MediaBridges
    {
    public:
        explicit MediaBridges(NoteBoard& board)
            : m_board(board),
              m_log(QmLogV2::RootNode(), "MediaBridge", false, QmLogV2::ChildrenDetach::Forbidden),
              m_thread("MediaBridge")
        {
        }

        ~MediaBridges() { DropAll(); }

        // Posted, as a process starts on its own; keyDir, as the launcher
        // hands it over, is the folder of this process's server at the call.
        void Attach(int n, const std::string& name, const std::string& keyDir = QtSharedMemTransp::KeyFileDir())
        {
            iCore::MsgThreadFn(m_thread.Thread(), [this, n, name, keyDir]() {
                MediaBridgeControl::ShMemArg arg;
                arg.name = name;
                arg.buff = 65536;
                arg.chunks = 4;
                arg.keyDir = keyDir;
                auto client = std::make_unique<Client>(n, m_board);
                client->m_transp =
                    std::make_unique<MediaBridgeControl::ShMemTransp>(m_log, arg, *client, false, c_patientMs);
                m_clients[n] = std::move(client);
            });
        }

        // The process ends: the segment's link state says so.
        void Drop(int n)
        {
            m_thread.On([this, n]() { m_clients.erase(n); });
        }

        void DropAll()
        {
            m_thread.On([this]() { m_clients.clear(); });
        }

        void Send(int n, const std::string& bytes)
        {
            m_thread.On([&]() { m_clients.at(n)->m_transp->SendData(Bytes(bytes)); });
        }

    private:
        struct Client : public MediaBridgeControl::IMbcTranspEvents
        {
            Client(int n, NoteBoard& board) : m_name("mb" + std::to_string(n)), m_board(board) {}

            void OnStateChanged() override { m_board.Note(m_name + " " + Narrow(m_transp->GetState().ToString())); }
            void OnRecvData(const Utils::ByteArray& data) override { m_board.Received(m_name, Text(data)); }

            const std::string m_name;
            NoteBoard& m_board;
            std::unique_ptr<MediaBridgeControl::IMbcTransp> m_transp;
        };

        NoteBoard& m_board;
        QmLogV2::Log m_log;
        TestThread m_thread;
        std::map<int, std::unique_ptr<Client>> m_clients; // the thread only
    };

}
