#include "iCore/MsgThreadServices.h"

#include "iCore/TimerThread.h"

namespace iCore
{
    namespace
    {
        std::atomic<IMsgThreadServices*> g_services{nullptr}; // release by the setter, acquire by readers
    }

    void SetMsgThreadServices(IMsgThreadServices* pServices)
    {
        g_services.store(pServices, std::memory_order_release);
    }

    IMsgThreadServices* GetMsgThreadServices()
    {
        IMsgThreadServices* p = g_services.load(std::memory_order_acquire);
        return p != nullptr ? p : &TimerThreadServices();
    }
}
