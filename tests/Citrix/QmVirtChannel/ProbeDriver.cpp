// A test driver library for the stand-in client: the real glue and driver
// core behind the smallest entry points that use them. It opens the core,
// sets the driver marker as the plug-in's start-up does, and sends every
// packet it receives back through the core's queue.
//
// Its records go, one "Tag: text" line each, to the file named by the
// environment variable SONVALE_PROBE_LOG (nowhere without it), so tests in
// and out of process see what the core logged.
//
// With SONVALE_PROBE_MODE=session it plays the plug-in's side of the session
// instead: the channel-side control transport (the session transport as the
// client) on a message thread of its own, every payload it delivers sent
// back through it. That mode makes the process-wide configuration from
// "config.ini" in SONVALE_PROBE_CONFIG_DIR (the working directory without it).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Citrix/DriverSupport.h"
#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/QmVirtChannel/VdGlue.h"
#include "Citrix/SessionTransportUser.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunnerFunc.h"
#include "Citrix/CoreDriverEntries.h"

namespace
{
    struct ProbeLogSetup
    {
        ProbeLogSetup() { DriverSupport::SetUpLogFile("SONVALE_PROBE_LOG"); }
    };

    const ProbeLogSetup g_probeLogSetup;

    // The echo subscription of the open core.
    Utils::NotificationHandle g_echo;

    bool SessionMode()
    {
        const char* pMode = std::getenv("SONVALE_PROBE_MODE");
        return pMode != nullptr && std::strcmp(pMode, "session") == 0;
    }

    // The payload echo of the session mode, on its own message thread. The
    // adapter logs its state changes itself.
    class SessionEcho : public DriverSupport::SessionTransportUser
    {
    public:
        explicit SessionEcho(iCore::MsgThread& thread) : SessionTransportUser(thread, "SessionEcho") {}

    private:
        void OnRecvData(const Utils::ByteArray& data) override { m_transport->SendData(data); }
    };
}

extern "C" {

int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    using namespace Citrix::QmVirtChannel;
    const int status = DriverSupport::OpenMarkedCore(pVd, pOpen, pSize);
    if (status != CLIENT_STATUS_SUCCESS)
        return status;
    DriverCoreBase& core = GetQmVirtualChannelDriver();
    if (SessionMode())
    {
        DriverSupport::InitProcessOnce("SONVALE_PROBE_CONFIG_DIR");
        core.AddClientObject(std::make_unique<DriverSupport::ClientThread>(
            "SessionEcho", [](iCore::MsgThread& thread) { new SessionEcho(thread); }));
        return CLIENT_STATUS_SUCCESS;
    }
    g_echo = core.SubscribeOnReceivePacket([&core](DataPack pack) { core.SendPacket(pack); });
    return CLIENT_STATUS_SUCCESS;
}

int DriverClose(VD*, DLLCLOSE*, unsigned short*)
{
    g_echo.reset();
    Citrix::QmVirtChannel::ReleaseQmVirtualDriver();
    return CLIENT_STATUS_SUCCESS;
}

}  // extern "C"
