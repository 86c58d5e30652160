#include "iCore/MsgThreadServices.h"

#include <mutex>

#include "iCore/MsgBase.h"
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

    void MsgThreadActivity::SetCurrentMsg(const boost::shared_ptr<MsgBase>& msg)
    {
        std::lock_guard<std::mutex> lock(m_curMsgMutex);
        m_curMsg = msg;
    }

    boost::shared_ptr<MsgBase> MsgThreadActivity::TakeCurrentMsg()
    {
        boost::shared_ptr<MsgBase> msg;
        std::lock_guard<std::mutex> lock(m_curMsgMutex);
        msg.swap(m_curMsg);
        return msg;
    }

    std::string MsgThreadActivity::CurrentMsgTypeName() const
    {
        std::lock_guard<std::mutex> lock(m_curMsgMutex);
        return m_curMsg ? m_curMsg->TypeName() : std::string();
    }
}
