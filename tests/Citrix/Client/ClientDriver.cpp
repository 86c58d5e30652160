// A test driver library for the stand-in client: the real glue and driver
// core with the channel transport of the plug-in on a message thread of its
// own, the way the plug-in keeps its bridge. What the channel delivers is
// answered through the transport, so a test sees the transport's events and
// send results as packets written to the client:
//   (transport connected)  -> "up <maximum packet size>"
//   "burst N"              -> N packets "b<i>" sent at once, answers counted
//   "big"                  -> one packet one byte over the maximum
//   "start"                -> Start() once more
//   "report"               -> "ok <n> later <n> failed <n> late <n> offthread <n>"
//   "fill..."              -> nothing: counted, for "filled"
//   "filled"               -> "filled <packets> <bytes>" of the "fill..." ones
//   anything else, X       -> "rx <size> X" ("null" for a null array)
// With SONVALE_CLIENT_DRIVER_MODE set to "none", "tcp" or "shmem" there is no
// responder: the thread holds the control transport that
// MediaBridgeControl::CreateClientMbcTransport makes for that argument ("client":
// the control client that MediaBridgeControl::CreateClient makes), with
// the configuration from the directory SONVALE_CLIENT_CONFIG_DIR (the working
// directory without it). Log records go to the file SONVALE_CLIENT_LOG names
// (nowhere without it).
// "late" counts answers that came after SendPacket returned, "offthread"
// events and answers off the transport's thread. ClientDriverSettle() returns
// once the responder has handled everything delivered before the call;
// ClientDriverHold() returns once the responder's thread is held, until
// ClientDriverRelease(), which says whether it still was: false when the
// hold's safety limit let the thread go first. ClientDriverProbe() posts a
// message to the responder's thread, behind what is queued there, that
// notes how many "fill..." packets the responder had when it ran;
// ClientDriverProbed() returns that once a ClientDriverSettle() has
// returned. ClientDriverSettle() may return before packets that waited for
// the thread have all reached the responder (they come a slice a message);
// ClientDriverWaitFills(n) returns once the responder has had n "fill..."
// packets, false when its safety limit passed first.
// SONVALE_CLIENT_DRIVER_INBOUND_BYTES, when set, is the transport's bound
// of what waits for its thread (the plug-in's by default).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "Citrix/Client/CitrixClient.h"
#include "Citrix/CoreDriverEntries.h"
#include "Citrix/DriverSupport.h"
#include "MediaBridgeControl/MbcClient.h"
#include "MediaBridgeControl/MbcTransport.h"
#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/QmVirtChannel/VdGlue.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "Utils/Memory/ByteArray.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/ThreadRunnerFunc.h"

namespace
{
    // Set while the responder's thread runs; release on set, acquire on read.
    std::atomic<iCore::MsgThread*> g_responderThread{nullptr};
    // The responder's "fill..." packets so far, counted on its thread.
    class FillCount
    {
    public:
        void Set(std::size_t count)
        {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_count = count;
            }
            m_changed.notify_all();
        }

        std::size_t Get()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            return m_count;
        }

        // False when the safety limit passed first.
        bool WaitFor(std::size_t count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, std::chrono::seconds(30), [&]() { return m_count >= count; });
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed; // with m_mutex
        std::size_t m_count = 0;           // guarded by m_mutex
    };

    FillCount g_fillPackets;
    // What the last probe saw of them; read once a Settle has returned.
    constexpr std::size_t c_notProbed = ~std::size_t(0);
    std::atomic<std::size_t> g_probed{c_notProbed};

    // A hold of the responder's thread. Its safety limit only turns a hang
    // into a failure: the release then says the thread went on without it.
    class Hold
    {
    public:
        // On the held thread.
        void Keep()
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_held = true;
            m_changed.notify_all();
            if (!m_changed.wait_for(lock, std::chrono::seconds(30), [this]() { return m_released; }))
                m_gaveUp = true;
        }

        bool WaitHeld()
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, std::chrono::seconds(30), [this]() { return m_held; });
        }

        // False when the thread had gone on already.
        bool Release()
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
            m_changed.notify_all();
            return !m_gaveUp;
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed; // with m_mutex
        bool m_held = false;               // guarded by m_mutex
        bool m_released = false;           // guarded by m_mutex
        bool m_gaveUp = false;             // guarded by m_mutex
    };

    // The client's thread only; shared with the held thread.
    std::shared_ptr<Hold> g_hold;

    std::size_t InboundBytes()
    {
        const char* bytes = std::getenv("SONVALE_CLIENT_DRIVER_INBOUND_BYTES");
        return bytes != nullptr ? std::stoul(bytes) : Citrix::Client::c_maxInboundBytes;
    }

    Utils::ByteArray Text(const std::string& text)
    {
        return Utils::ByteArray(text.data(), text.size());
    }

    class Responder : public iCore::MsgObject, public VdiCommon::ILowLevelTransportEvents
    {
    public:
        explicit Responder(iCore::MsgThread& thread)
            : iCore::MsgObject(thread, OwnedByThread),
              m_thread(thread),
              m_transport(
                  Citrix::Client::CreateLowLevelTransport(thread, QmLogV2::RootNode(), *this, InboundBytes()))
        {
            m_transport->Start();
        }

        void OnConnected(bool connected, unsigned long maxPacketSize) override
        {
            CountThread();
            m_maxPacketSize = maxPacketSize;
            Send(Text((connected ? "up " : "down ") + std::to_string(maxPacketSize)));
        }

        void OnDataRecv(const Utils::ByteArray& data) override
        {
            CountThread();
            if (data.IsNull())
            {
                Send(Text("null"));
                return;
            }
            const std::string text = data.IsEmpty() ? std::string() : Utils::ByteArrayToString(data);
            if (text.rfind("burst ", 0) == 0)
            {
                const int count = std::stoi(text.substr(6));
                for (int i = 0; i < count; ++i)
                    Send(Text("b" + std::to_string(i)));
            }
            else if (text == "big")
            {
                Send(Utils::ByteArray(m_maxPacketSize + 1, 0x42));
            }
            else if (text == "start")
            {
                m_transport->Start();
            }
            else if (text.rfind("fill", 0) == 0 && text != "filled")
            {
                ++m_fillPackets;
                m_fillBytes += data.Size();
                g_fillPackets.Set(m_fillPackets);
            }
            else if (text == "filled")
            {
                Send(Text("filled " + std::to_string(m_fillPackets) + " " + std::to_string(m_fillBytes)));
            }
            else if (text == "report")
            {
                Send(Text("ok " + std::to_string(m_ok) + " later " + std::to_string(m_later) + " failed " +
                          std::to_string(m_failed) + " late " + std::to_string(m_late) + " offthread " +
                          std::to_string(m_offThread)));
            }
            else
            {
                Send(Text("rx " + std::to_string(data.Size()) + " " + text));
            }
        }

    private:
        void Send(const Utils::ByteArray& packet)
        {
            bool returned = false;
            m_transport->SendPacket(packet, [this, &returned](const VdiCommon::SendDataRes& res) {
                CountThread();
                m_late += returned ? 1 : 0;
                if (res == VdiCommon::SendDataRes::Ok)
                    ++m_ok;
                else if (res == VdiCommon::SendDataRes::TryLater)
                    ++m_later;
                else
                    ++m_failed;
            });
            returned = true;
        }

        void CountThread()
        {
            if (!m_thread.InCurrentThreadContext())
                ++m_offThread;
        }

        iCore::MsgThread& m_thread;
        std::unique_ptr<VdiCommon::ILowLevelTransport> m_transport;
        unsigned long m_maxPacketSize = 0;
        int m_ok = 0;
        int m_later = 0;
        int m_failed = 0;
        int m_late = 0;
        int m_offThread = 0;
        std::size_t m_fillPackets = 0;
        std::size_t m_fillBytes = 0;
    };

    // The control transport of the plug-in, or the control client over it,
    // with nobody listening.
    class MbcHolder : public iCore::MsgObject
    {
    public:
        MbcHolder(iCore::MsgThread& thread, const std::string& mode) : iCore::MsgObject(thread, OwnedByThread)
        {
            if (mode == "client")
            {
                m_client = MediaBridgeControl::CreateClient(QmLogV2::RootNode(), m_clientEvents, nullptr);
                return;
            }
            MediaBridgeControl::ClientMbcTranspArg arg;
            if (mode == "tcp")
                arg = MediaBridgeControl::TcpClientArg{QmNet::HostAddr("127.0.0.1", 9)};
            else if (mode == "shmem")
                arg = MediaBridgeControl::ShMemArg{"SpAppShMem", 4096, 4, ""};
            const MediaBridgeControl::MbcTranspCtorParams params{thread, QmLogV2::RootNode(), m_events, arg};
            m_transport = MediaBridgeControl::CreateClientMbcTransport(params);
        }

    private:
        class Silent : public MediaBridgeControl::IMbcTranspEvents
        {
        public:
            void OnStateChanged() override {}
            void OnRecvData(const Utils::ByteArray&) override {}
        };

        class SilentUser : public MediaBridgeControl::IMbcClientEvents
        {
        public:
            void OnStateChanged() override {}
            void OnStreamStartData(const MediaBridgeControl::StreamStartData&) override {}
            void OnStreamStopData(const MediaBridgeControl::StreamStopData&) override {}
            void OnGlobalState(const MediaBridgeControl::GlobalState&) override {}
            void OnDtmfData(const MediaBridgeControl::DtmfData&) override {}
            void OnDtmfPlayer(const MediaBridgeControl::DtmfPlayer&) override {}
            void OnDtmfDetector(const MediaBridgeControl::DtmfDetector&) override {}
            void OnSetAudioDeviceRequest(const MediaBridgeControl::SetAudioDeviceRequest&) override {}
            void OnSetSpkDigitalLevel(const MediaBridgeControl::SetSpkDigitalLevel&) override {}
            void OnSetMicDigitalLevel(const MediaBridgeControl::SetMicDigitalLevel&) override {}
            void OnDevVolume(const MediaBridgeControl::DevVolume&) override {}
            void OnMicLevelTrackingEnable(const MediaBridgeControl::MicLevelTrackingEnable&) override {}
            void OnAgcCtrl(const MediaBridgeControl::AgcCtrl&) override {}
            void OnTestAudioDev(const MediaBridgeControl::TestAudioDev&) override {}
            void OnSpkMp3Binary(const MediaBridgeControl::SpkMp3Binary&) override {}
        };

        Silent m_events;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_transport;
        SilentUser m_clientEvents;
        std::unique_ptr<MediaBridgeControl::IMbcClient> m_client; // dies before the user it calls
    };

    // Kept by the core: stops the responder's thread, which deletes the
    // responder and with it the transport, before the core goes.
    class ResponderThread : public DriverSupport::ClientThread
    {
    public:
        ResponderThread()
            : ClientThread("Responder", [](iCore::MsgThread& thread) {
                  const char* mode = std::getenv("SONVALE_CLIENT_DRIVER_MODE");
                  if (mode != nullptr)
                      new MbcHolder(thread, mode);
                  else
                      new Responder(thread);
                  g_responderThread.store(&thread, std::memory_order_release);
              })
        {
        }

        ~ResponderThread() override { g_responderThread.store(nullptr, std::memory_order_release); }
    };

    struct ClientLogSetup
    {
        ClientLogSetup() { DriverSupport::SetUpLogFile("SONVALE_CLIENT_LOG"); }
    };

    const ClientLogSetup g_clientLogSetup;
}

extern "C" {

int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    using namespace Citrix::QmVirtChannel;
    DriverSupport::InitProcessOnce("SONVALE_CLIENT_CONFIG_DIR");
    const int status = DriverSupport::OpenMarkedCore(pVd, pOpen, pSize);
    if (status != CLIENT_STATUS_SUCCESS)
        return status;
    GetQmVirtualChannelDriver().AddClientObject(std::make_unique<ResponderThread>());
    return CLIENT_STATUS_SUCCESS;
}

int DriverClose(VD*, DLLCLOSE*, unsigned short*)
{
    Citrix::QmVirtChannel::ReleaseQmVirtualDriver();
    return CLIENT_STATUS_SUCCESS;
}

// The test's own entries, on the client's thread while the driver is open.
void ClientDriverSettle()
{
    iCore::MsgThread* thread = g_responderThread.load(std::memory_order_acquire);
    if (thread != nullptr)
        iCore::MsgThreadFnBlocked(*thread, []() {});
}

bool ClientDriverHold()
{
    iCore::MsgThread* thread = g_responderThread.load(std::memory_order_acquire);
    if (thread == nullptr)
        return false;
    g_hold = std::make_shared<Hold>();
    iCore::MsgThreadFn(*thread, [hold = g_hold]() { hold->Keep(); });
    return g_hold->WaitHeld();
}

bool ClientDriverRelease()
{
    return g_hold && g_hold->Release();
}

void ClientDriverProbe()
{
    g_probed.store(c_notProbed, std::memory_order_relaxed);
    iCore::MsgThread* thread = g_responderThread.load(std::memory_order_acquire);
    if (thread != nullptr)
        iCore::MsgThreadFn(*thread, []() {
            g_probed.store(g_fillPackets.Get(), std::memory_order_relaxed);
        });
}

std::size_t ClientDriverProbed()
{
    return g_probed.load(std::memory_order_relaxed);
}

bool ClientDriverWaitFills(std::size_t count)
{
    return g_fillPackets.WaitFor(count);
}

}  // extern "C"
