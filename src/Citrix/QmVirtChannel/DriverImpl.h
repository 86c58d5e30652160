#pragma once

// The plug-in's driver object: the one implementation of the virtual-driver
// entry points. Every exported entry point (Driver* for the client, D* for
// the proxy loader) forwards to the object published in g_iDriver.
//
// DriverOpen runs the plug-in's start-up (AppInitializing), DriverClose
// deletes the driver core with what it keeps, DriverPoll hands the poll to
// the core, and the information calls are answered here.
//
// Ownership: GetDriverImpl makes the object at its first call (while the
// library loads) and never destroys it; g_iDriver points to it from the
// library's load to its unload.
//
// Threads: the ICA client calls every entry point on its own thread, one at a
// time; g_iDriver is written only by the load and unload hooks.

#include <string>

#include "Citrix/QmVirtChannel/IcaVdApi.h"

namespace Citrix
{
    namespace QmVirtChannel
    {
        class IDriverApi
        {
        public:
            virtual ~IDriverApi() = default;
            virtual int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize) = 0;
            virtual int DriverClose(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize) = 0;
            virtual int DriverInfo(VD* pVd, DLLINFO* pInfo, unsigned short* pSize) = 0;
            virtual int DriverPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize) = 0;
            virtual int DriverQueryInformation(VD* pVd, VDQUERYINFORMATION* pInfo, unsigned short* pSize) = 0;
            virtual int DriverSetInformation(VD* pVd, VDSETINFORMATION* pInfo, unsigned short* pSize) = 0;
            virtual int DriverGetLastError(VD* pVd, VDLASTERROR* pError) = 0;
        };

        // The process's one driver object, made at the first call.
        IDriverApi* GetDriverImpl();

        // The text through the glue's LogPrintf (class 34, enabled): the
        // client's own output, for what happens before or without our log.
        void CitrixClientLog(const std::string& text);
        // The same without allocating: for reports that must not throw.
        void CitrixClientLog(const char* text);
    }

    namespace QmVirtChannelProxy
    {
        // g_iDriver = GetDriverImpl(), or null when it throws; the library's
        // load hook.
        void LoadDriver();
        // g_iDriver = null; the library's unload hook. The object stays.
        void UnloadDriver();
    }
}

// The driver object the entry points forward to; null before the library's
// initialisers ran and after its finaliser ran.
extern "C" __attribute__((visibility("default"))) Citrix::QmVirtChannel::IDriverApi* g_iDriver;
