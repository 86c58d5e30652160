#include "Citrix/QmVirtChannel/VdGlue.h"

#include <cstdio>
#include <cstring>
#include <exception>

// Every driver library links its own copy of this file, so it stands alone:
// nothing but the client's interface and the C and C++ standard libraries.

void* g_pLibMgrCallTable = nullptr;

namespace
{
    // The client's trace class of virtual drivers, always enabled.
    constexpr uint32_t c_vdTraceClass = 34;
    constexpr uint32_t c_vdTraceEnable = 1;

    // File-local so that two driver libraries in one process never bind to
    // each other's table.
    PVOIDPROC VdProcedures[VDxCOUNT] = {
        reinterpret_cast<PVOIDPROC>(&Load),
        reinterpret_cast<PVOIDPROC>(&VdUnload),
        reinterpret_cast<PVOIDPROC>(&VdOpen),
        reinterpret_cast<PVOIDPROC>(&VdClose),
        reinterpret_cast<PVOIDPROC>(&VdInfo),
        reinterpret_cast<PVOIDPROC>(&VdPoll),
        reinterpret_cast<PVOIDPROC>(&VdQueryInformation),
        reinterpret_cast<PVOIDPROC>(&VdSetInformation),
    };

    // The driver data the client keeps beside the table; our drivers keep
    // their state in their own objects, so the client is handed an empty one.
    uint64_t VdData = 0;

    int Traced(const char* call, int status)
    {
        // A host without the client's trace still runs the driver.
        if (CtxTraceRedir != nullptr)
            CtxTraceRedir(c_vdTraceClass, c_vdTraceEnable, "%s: rc=%d", call, status);
        return status;
    }

    // No exception may reach the client, whose code cannot pass one on: a
    // driver call that throws fails, and the client's log says why. The text
    // is made without allocating, so reporting cannot throw in turn.
    template <class DriverCall>
    int Guarded(const char* call, DriverCall driverCall)
    {
        char text[1024];
        try
        {
            return driverCall();
        }
        catch (const std::exception& e)
        {
            std::snprintf(text, sizeof(text), "%s: %s", call, e.what());
        }
        catch (...)
        {
            std::snprintf(text, sizeof(text), "%s: unknown exception", call);
        }
        LogPrintf(c_vdTraceClass, c_vdTraceEnable, text);
        return CLIENT_ERROR_DRIVER_NOT_OPEN;
    }
}

extern "C" {

int Load(DLLLINK* pLink)
{
    pLink->pProcedures = VdProcedures;
    pLink->pData = &VdData;
    pLink->ProcedureCount = VDxCOUNT;
    g_pLibMgrCallTable = pLink->pLibMgrCallTable;
    return CLIENT_STATUS_SUCCESS;
}

int VdUnload(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize)
{
    return CLIENT_STATUS_SUCCESS;
}

int VdOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    std::memset(pVd, 0, sizeof(VD));
    pVd->pWdLink = pOpen->pWdLink;
    const int status = Guarded("VdOpen", [=] { return DriverOpen(pVd, pOpen, pSize); });
    pVd->ChannelMask = pOpen->ChannelMask;
    return Traced("VdOpen", status);
}

int VdClose(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize)
{
    return Traced("VdClose", Guarded("VdClose", [=] { return DriverClose(pVd, pClose, pSize); }));
}

int VdInfo(VD* pVd, DLLINFO* pInfo, unsigned short* pSize)
{
    return Guarded("VdInfo", [=] { return DriverInfo(pVd, pInfo, pSize); });
}

int VdPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize)
{
    return Guarded("VdPoll", [=] { return DriverPoll(pVd, pPoll, pSize); });
}

int VdQueryInformation(VD* pVd, VDQUERYINFORMATION* pInfo, unsigned short* pSize)
{
    return Traced("VdQueryInformation",
                  Guarded("VdQueryInformation", [=] { return DriverQueryInformation(pVd, pInfo, pSize); }));
}

int VdSetInformation(VD* pVd, VDSETINFORMATION* pInfo, unsigned short* pSize)
{
    return Traced("VdSetInformation",
                  Guarded("VdSetInformation", [=] { return DriverSetInformation(pVd, pInfo, pSize); }));
}

int VdCallWd(VD* pVd, unsigned short index, void* pData, unsigned short* pSize)
{
    const WD_LINK* pLink = (pVd != nullptr) ? pVd->pWdLink : nullptr;
    if ((pLink == nullptr) || (pLink->pProcedures == nullptr) || (index >= pLink->ProcedureCount))
        return CLIENT_ERROR_NO_WD_PROCEDURE;
    const PWDPROCEDURE procedure = pLink->pProcedures[index];
    if (procedure == nullptr)
        return CLIENT_ERROR_NO_WD_PROCEDURE;
    return procedure(pLink->pWdContext, pData, pSize);
}

void LogPrintf(unsigned int logClass, unsigned int logEnable, const char* text)
{
    std::printf("%s\n", (text != nullptr) ? text : "");
    std::fflush(stdout);
}

}  // extern "C"
