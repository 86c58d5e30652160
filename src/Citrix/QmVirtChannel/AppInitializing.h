#pragma once

// The plug-in's start-up, run by the driver object's DriverOpen on the
// client's thread: creates the driver core (which opens the channel and
// hooks it), marks the client's VD as ours, starts the framework with the
// plug-in's path as the executable's, sets the application up in the
// VdiModule mode from "config.ini" beside the plug-in, cleans old crash
// reports, installs the crash hook, sets logging up and starts what the raw
// key "CitrixClientEntryPoint" selects: the bridge (the default), the
// virtual-channel echo test server, or nothing ("Undefined").
//
// Ownership: the framework start-up object, the logging set-up and the
// started server are handed to the driver core in that order and destroyed
// by it, newest first, when the driver closes. The configuration, the
// application set-up, the crash hook and the abnormal-exit log are
// process-wide and stay to the end of the process.
//
// Once per process: the process-wide part can be made only once, so after a
// start-up got past the channel's open every later open is refused with
// CLIENT_ERROR_DRIVER_NOT_OPEN (and logged) instead of ending the host. An
// open refused by the client at the channel leaves nothing made and may be
// tried again.
//
// Failures: the client's status when the channel cannot be opened or hooked.
// An exception of a later step (a "CitrixModuleShowConsole" that is no
// boolean, a failing set-up) leaves here; the core keeps what it already
// holds until DriverClose.

#include "Citrix/QmVirtChannel/IcaVdApi.h"

namespace Citrix
{
    namespace QmVirtChannel
    {
        // 0 when the plug-in runs, else the client's status.
        int AppInitializing(VD* pVd, VDOPEN* pOpen, unsigned short* pSize);
    }
}
