#include "Citrix/QmVirtChannel/DriverCore.h"

#include "ESS/Assert.h"
#include "ESS/CppLocation.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Tag.h"
#include "QmLogV2/Tracer.h"

namespace Citrix
{
    namespace QmVirtChannel
    {
        namespace
        {
            // Written on the client's thread only, at open and close; other
            // threads that reach the core run strictly inside that span.
            DriverCoreBase* g_core = nullptr;
        }

        CitrixResult InitiateQmVirtualChannelDriver(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
        {
            ESS_ASSERT(pVd && pSize);
            ESS_ASSERT(!g_core);
            QmLogV2::Log& log = QmLogV2::RootNode();
            log.Add(QmLogV2::g_info, "InitiateQmVirtualChannelDriver entered");
            try
            {
                g_core = CreateDriverCore(log, pVd, pOpen, pSize);
            }
            catch (const DriverCoreBase::InitializationException& e)
            {
                log.Add(QmLogV2::g_error, "InitiateQmVirtualChannelDriver failed, rc: {}", e.Value());
                return e.Value();
            }
            return CLIENT_STATUS_SUCCESS;
        }

        CitrixResult QmVirtChannelDriverPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize)
        {
            if (g_core == nullptr)
            {
                // The client keeps polling a closed driver: say so once.
                QmLogV2::Tracer::Trace(ESS_LOCATION, true, QmLogV2::RootNode(), QmLogV2::g_logTraceOnce,
                                       L"QmVirtChannelDriverPoll: driver is null.");
                return CLIENT_ERROR_DRIVER_NOT_OPEN;
            }
            return g_core->OnPoll(pVd, pPoll, pSize);
        }

        bool QmVirtualChannelDriverIsValid()
        {
            return g_core != nullptr;
        }

        void ReleaseQmVirtualDriver()
        {
            // The core's destructors keep the order: kept objects, queue, log,
            // subscribers. g_core stays set meanwhile, so the kept objects
            // still find the core while they stop.
            delete g_core;
            g_core = nullptr;
        }

        DriverCoreBase& GetQmVirtualChannelDriver()
        {
            ESS_ASSERT(g_core);
            return *g_core;
        }
    }
}
