#pragma once

// The entry points that every test driver library answers alike: polls go to
// the driver core, the information calls succeed without doing anything.
// Include in exactly one source of a driver library, which defines its own
// DriverOpen and DriverClose.

#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/QmVirtChannel/VdGlue.h"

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
