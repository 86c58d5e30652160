#pragma once

// The virtual-driver glue: the client-facing functions every driver library
// of ours exports. It maps the client's calls onto the `Driver*` functions,
// which the library the glue is linked into defines.

#include "Citrix/QmVirtChannel/IcaVdApi.h"

extern "C" {

// Kept from the client's `DLLLINK` at `Load`; nothing else of ours uses it.
extern void* g_pLibMgrCallTable;

int Load(DLLLINK* pLink);
int VdUnload(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize);
int VdOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize);
int VdClose(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize);
int VdInfo(VD* pVd, DLLINFO* pInfo, unsigned short* pSize);
int VdPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize);
int VdQueryInformation(VD* pVd, VDQUERYINFORMATION* pInfo, unsigned short* pSize);
int VdSetInformation(VD* pVd, VDSETINFORMATION* pInfo, unsigned short* pSize);

// Calls the winstation procedure `index` through the `VD`'s link.
int VdCallWd(VD* pVd, unsigned short index, void* pData, unsigned short* pSize);

void LogPrintf(unsigned int logClass, unsigned int logEnable, const char* text);

// Defined by the library the glue is linked into.
int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize);
int DriverClose(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize);
int DriverInfo(VD* pVd, DLLINFO* pInfo, unsigned short* pSize);
int DriverPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize);
int DriverQueryInformation(VD* pVd, VDQUERYINFORMATION* pInfo, unsigned short* pSize);
int DriverSetInformation(VD* pVd, VDSETINFORMATION* pInfo, unsigned short* pSize);
int DriverGetLastError(VD* pVd, VDLASTERROR* pError);

}  // extern "C"
