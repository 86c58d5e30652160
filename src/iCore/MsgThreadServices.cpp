/*
 * Keeps the process-wide services pointer, falling back to the timer thread's services when it is
 * null, and implements the reader count that delays the deletion of a message while its name is
 * read.
 */
#include "iCore/MsgThreadServices.h"

#include <thread>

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

    std::string MsgThreadActivity::CurrentMsgTypeName() const
    {
        // Raised before the load: the other way round, the loop could see no readers and delete
        // the message before TypeName() runs on it.
        m_readers.fetch_add(1, std::memory_order_seq_cst);
        std::string name;
        try
        {
            if (const MsgBase* p = m_current.load(std::memory_order_seq_cst))
                name = p->TypeName();
        }
        catch (...)
        {
            // A count left raised by an exception would keep WaitForReaders() looping for good.
            m_readers.fetch_sub(1, std::memory_order_release);
            throw;
        }
        m_readers.fetch_sub(1, std::memory_order_release);
        return name;
    }

    void MsgThreadActivity::WaitForReaders() const
    {
        while (m_readers.load(std::memory_order_acquire) != 0)
            std::this_thread::yield();
    }
}
