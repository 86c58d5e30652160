// A test driver library for the stand-in client: the real glue and driver
// core with the echo test server, started and kept the way the plug-in's
// start-up does it in its echo test mode (the driver marker, then
// CreateEchoServer handed to the core), without the rest of the start-up.
// Its log records go to the file SONVALE_ECHO_LOG names (nowhere without
// it); the configuration is read from the folder SONVALE_ECHO_CONFIG_DIR
// names (the working directory without it).

#include "Citrix/CoreDriverEntries.h"
#include "Citrix/DriverSupport.h"
#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/QmVirtChannel/VdGlue.h"
#include "Tests/Citrix/Client/TestEchoServer.h"

namespace
{
    struct EchoLogSetup
    {
        EchoLogSetup() { DriverSupport::SetUpLogFile("SONVALE_ECHO_LOG"); }
    };

    const EchoLogSetup g_echoLogSetup;
}

extern "C" {

int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    using namespace Citrix::QmVirtChannel;
    DriverSupport::InitProcessOnce("SONVALE_ECHO_CONFIG_DIR");
    const int status = DriverSupport::OpenMarkedCore(pVd, pOpen, pSize);
    if (status != CLIENT_STATUS_SUCCESS)
        return status;
    GetQmVirtualChannelDriver().AddClientObject(Tests::Citrix::Client::CreateEchoServer());
    return CLIENT_STATUS_SUCCESS;
}

int DriverClose(VD*, DLLCLOSE*, unsigned short*)
{
    Citrix::QmVirtChannel::ReleaseQmVirtualDriver();
    return CLIENT_STATUS_SUCCESS;
}

}  // extern "C"
