// A test driver library for the stand-in client: the real glue and driver
// core with the echo test server, started and kept the way the plug-in's
// start-up does it in its echo test mode (the driver marker, then
// CreateEchoServer handed to the core), without the rest of the start-up.

#include <cerrno>

#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/Shared/Constants.h"
#include "Citrix/QmVirtChannel/VdGlue.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "Tests/Citrix/Client/TestEchoServer.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "Citrix/CoreDriverEntries.h"

namespace
{
    void InitEchoDriverOnce()
    {
        static bool done = false;
        if (done)
            return;
        done = true;
        // The host program stands for the executable, as it does for the plug-in's tests.
        char* argv[] = {program_invocation_name, nullptr};
        Utils::ExeName::Init(1, argv, "{", "}");
        Utils::DelayInitHost::Inst().DoInit();
        QmLogV2::DeleteDefaultTmpFile();
        // Nobody takes the kept records over in a test driver.
        QmLogV2::Instance().ChangeDirections([](QmLogV2::LogDirections& dirs) { dirs.Remove("mem-store"); });
    }
}

extern "C" {

int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    using namespace Citrix::QmVirtChannel;
    InitEchoDriverOnce();
    const CitrixResult status = InitiateQmVirtualChannelDriver(pVd, pOpen, pSize);
    if (status != CLIENT_STATUS_SUCCESS)
        return status;
    pVd->pPrivate = reinterpret_cast<void*>(Citrix::Shared::Constants::c_qmDriverMarker);
    GetQmVirtualChannelDriver().AddClientObject(Tests::Citrix::Client::CreateEchoServer());
    return CLIENT_STATUS_SUCCESS;
}

int DriverClose(VD*, DLLCLOSE*, unsigned short*)
{
    Citrix::QmVirtChannel::ReleaseQmVirtualDriver();
    return CLIENT_STATUS_SUCCESS;
}

}  // extern "C"
