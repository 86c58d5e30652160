#include "iCore/MsgThreadRegistry.h"

#include <map>
#include <mutex>

#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Platform/Thread.h"

namespace iCore
{
    namespace
    {
        class Registry
        {
        public:
            void Add(MsgThread* pThread)
            {
                const Platform::ThreadID id = Platform::Thread::GetCurrentThreadID();
                std::lock_guard<std::mutex> lock(m_mutex);
                ESS_ASSERT(m_map[id] == 0);
                m_map[id] = pThread;
            }

            void Remove()
            {
                const Platform::ThreadID id = Platform::Thread::GetCurrentThreadID();
                std::lock_guard<std::mutex> lock(m_mutex);
                auto i = m_map.find(id);
                ESS_ASSERT(i != m_map.end());
                m_map.erase(i);
            }

            MsgThread* Find()
            {
                const Platform::ThreadID id = Platform::Thread::GetCurrentThreadID();
                std::lock_guard<std::mutex> lock(m_mutex);
                auto i = m_map.find(id);
                return i == m_map.end() ? nullptr : i->second;
            }

        private:
            Platform::Mutex m_mutex;
            std::map<Platform::ThreadID, MsgThread*> m_map; // guarded by m_mutex
        };

        Registry& Instance()
        {
            static Registry* p = new Registry(); // never freed: threads may end during exit
            return *p;
        }
    }

    MsgThreadTracker::MsgThreadTracker(MsgThread& thread)
    {
        Instance().Add(&thread);
    }

    MsgThreadTracker::~MsgThreadTracker()
    {
        Instance().Remove();
    }

    MsgThread* CurrentMsgThreadPtr()
    {
        return Instance().Find();
    }

    MsgThread& CurrentMsgThread()
    {
        MsgThread* p = CurrentMsgThreadPtr();
        ESS_ASSERT(p);
        return *p;
    }
}
