#pragma once

// The one driver core of the process and the accessors through which the
// entry points and the start-up create, reach, poll and delete it. A core
// exists from a successful InitiateQmVirtualChannelDriver (at the driver's
// open) to ReleaseQmVirtualDriver (at its close).
//
// Threads: the client's thread creates, polls and deletes the core; other
// threads reach it through GetQmVirtualChannelDriver only while it exists
// (they are started after its creation and stopped by its deletion).
//
// Fatal: "pVd && pSize" (null VD or size), "!g_core" (a second core),
// "g_core" (GetQmVirtualChannelDriver without a core).

#include "Citrix/QmVirtChannel/DriverCoreBase.h"
#include "Citrix/QmVirtChannel/IcaVdApi.h"
#include "QmLogV2/Log.h"

namespace Citrix
{
    namespace QmVirtChannel
    {
        // Creates the core; a refused open or hook is logged and returned as
        // the client's status, and no core remains.
        CitrixResult InitiateQmVirtualChannelDriver(VD* pVd, VDOPEN* pOpen, unsigned short* pSize);
        // The core's poll; CLIENT_ERROR_DRIVER_NOT_OPEN without a core.
        CitrixResult QmVirtChannelDriverPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize);
        bool QmVirtualChannelDriverIsValid();
        // Deletes the core, its kept objects first; nothing without one.
        void ReleaseQmVirtualDriver();
        DriverCoreBase& GetQmVirtualChannelDriver();

        // A new core under log, initialised; throws what Init throws.
        DriverCoreBase* CreateDriverCore(QmLogV2::Log& log, VD* pVd, VDOPEN* pOpen, unsigned short* pSize);
    }
}
