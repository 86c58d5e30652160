#pragma once

// The entry points that every test driver library answers alike: polls go to
// the driver core, the information calls succeed without doing anything.
// Include in exactly one source of a driver library, which defines its own
// DriverOpen and DriverClose.

#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/QmVirtChannel/VdGlue.h"
#include "Citrix/Shared/Constants.h"

namespace DriverSupport
{
    // DriverOpen's first step, as the plug-in's: the driver core opened, then
    // the driver marker set. The core's status.
    inline int OpenMarkedCore(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
    {
        const int status = Citrix::QmVirtChannel::InitiateQmVirtualChannelDriver(pVd, pOpen, pSize);
        if (status == CLIENT_STATUS_SUCCESS)
            pVd->pPrivate = reinterpret_cast<void*>(Citrix::Shared::Constants::c_qmDriverMarker);
        return status;
    }
}

extern "C" {

int DriverPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize)
{
    return Citrix::QmVirtChannel::QmVirtChannelDriverPoll(pVd, pPoll, pSize);
}

int DriverInfo(VD*, DLLINFO*, unsigned short*)
{
    return CLIENT_STATUS_SUCCESS;
}

int DriverQueryInformation(VD*, VDQUERYINFORMATION*, unsigned short*)
{
    return CLIENT_STATUS_SUCCESS;
}

int DriverSetInformation(VD*, VDSETINFORMATION*, unsigned short*)
{
    return CLIENT_STATUS_SUCCESS;
}

int DriverGetLastError(VD*, VDLASTERROR*)
{
    return CLIENT_STATUS_SUCCESS;
}

}  // extern "C"
