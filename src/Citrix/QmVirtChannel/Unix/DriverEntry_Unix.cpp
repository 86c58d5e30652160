// The plug-in's exported entry points and its load and unload hooks.
//
// The Driver* functions are what the glue calls when the client loads the
// plug-in itself; the D* functions are what the proxy loader looks up. The
// library is linked with -Bsymbolic-functions, so each D* reaches this
// library's Driver* even where another driver's Driver* (the proxy loader's,
// loaded first) is global in the process.

#include <cstdio>
#include <exception>

#include "Citrix/QmVirtChannel/DriverImpl.h"
#include "Citrix/QmVirtChannel/IcaVdApi.h"

// The exported names: the library is built with hidden visibility, and only
// what its version script names leaves it.
#pragma GCC visibility push(default)
#include "Citrix/QmVirtChannel/VdGlue.h"

extern "C" {

Citrix::QmVirtChannel::IDriverApi* g_iDriver = nullptr;

int DOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize);
int DClose(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize);
int DInfo(VD* pVd, DLLINFO* pInfo, unsigned short* pSize);
int DPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize);
int DQueryInformation(VD* pVd, VDQUERYINFORMATION* pInfo, unsigned short* pSize);
int DSetInformation(VD* pVd, VDSETINFORMATION* pInfo, unsigned short* pSize);
int DGetLastError(VD* pVd, VDLASTERROR* pError);

}  // extern "C"
#pragma GCC visibility pop

namespace
{
    using Citrix::QmVirtChannel::IDriverApi;

    template <class... TArgs>
    int Forward(int (IDriverApi::*call)(TArgs...), TArgs... args)
    {
        IDriverApi* const pDriver = g_iDriver;
        if (pDriver == nullptr)
        {
            Citrix::QmVirtChannel::CitrixClientLog("Failed! g_iDriver == nullptr;");
            return CLIENT_ERROR_NO_DRIVER_OBJECT;
        }
        return (pDriver->*call)(args...);
    }

    // The driver object is made while the library loads, where an exception
    // would end the client: one that cannot be made leaves g_iDriver null, and
    // every entry point then fails as without a driver object. The text is
    // made without allocating, so reporting cannot throw in turn.
    bool TryPublishDriver(const char* failurePrefix)
    {
        char text[1024];
        try
        {
            g_iDriver = Citrix::QmVirtChannel::GetDriverImpl();
            return true;
        }
        catch (const std::exception& e)
        {
            std::snprintf(text, sizeof(text), "%s%s", failurePrefix, e.what());
        }
        catch (...)
        {
            std::snprintf(text, sizeof(text), "%sunknown exception", failurePrefix);
        }
        g_iDriver = nullptr;
        if (failurePrefix[0] != 0)
            Citrix::QmVirtChannel::CitrixClientLog(text);
        return false;
    }

    __attribute__((constructor)) void DllMain_ctor()
    {
        Citrix::QmVirtChannelProxy::LoadDriver();
    }

    __attribute__((destructor)) void DllMain_dtor()
    {
        Citrix::QmVirtChannelProxy::UnloadDriver();
    }

    // Runs after DllMain_ctor: the client's log shows that the library came
    // up with its driver object.
    struct DriverInstantiation
    {
        DriverInstantiation()
        {
            Citrix::QmVirtChannel::CitrixClientLog("Instantiating driver object...");
            if (TryPublishDriver("Instantiating driver object failed: "))
                Citrix::QmVirtChannel::CitrixClientLog("Instantiating driver object done.");
        }
    };

    const DriverInstantiation g_driverInstantiation;
}

namespace Citrix
{
    namespace QmVirtChannelProxy
    {
        void LoadDriver()
        {
            // Silent: the static initialiser that follows tries again and says why.
            TryPublishDriver("");
        }

        void UnloadDriver()
        {
            g_iDriver = nullptr;
        }
    }
}

extern "C" {

int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    return Forward(&IDriverApi::DriverOpen, pVd, pOpen, pSize);
}

int DriverClose(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize)
{
    return Forward(&IDriverApi::DriverClose, pVd, pClose, pSize);
}

int DriverInfo(VD* pVd, DLLINFO* pInfo, unsigned short* pSize)
{
    return Forward(&IDriverApi::DriverInfo, pVd, pInfo, pSize);
}

int DriverPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize)
{
    return Forward(&IDriverApi::DriverPoll, pVd, pPoll, pSize);
}

int DriverQueryInformation(VD* pVd, VDQUERYINFORMATION* pInfo, unsigned short* pSize)
{
    return Forward(&IDriverApi::DriverQueryInformation, pVd, pInfo, pSize);
}

int DriverSetInformation(VD* pVd, VDSETINFORMATION* pInfo, unsigned short* pSize)
{
    return Forward(&IDriverApi::DriverSetInformation, pVd, pInfo, pSize);
}

int DriverGetLastError(VD* pVd, VDLASTERROR* pError)
{
    return Forward(&IDriverApi::DriverGetLastError, pVd, pError);
}

// Exceptions of the start-up pass through DOpen on purpose: the proxy loader
// catches them and answers the client itself.
int DOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    return DriverOpen(pVd, pOpen, pSize);
}

int DClose(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize)
{
    return DriverClose(pVd, pClose, pSize);
}

int DInfo(VD* pVd, DLLINFO* pInfo, unsigned short* pSize)
{
    return DriverInfo(pVd, pInfo, pSize);
}

int DPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize)
{
    return DriverPoll(pVd, pPoll, pSize);
}

int DQueryInformation(VD* pVd, VDQUERYINFORMATION* pInfo, unsigned short* pSize)
{
    return DriverQueryInformation(pVd, pInfo, pSize);
}

int DSetInformation(VD* pVd, VDSETINFORMATION* pInfo, unsigned short* pSize)
{
    return DriverSetInformation(pVd, pInfo, pSize);
}

int DGetLastError(VD* pVd, VDLASTERROR* pError)
{
    return DriverGetLastError(pVd, pError);
}

}  // extern "C"
