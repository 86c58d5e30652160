/*
 * Maps OS thread ids to the message threads running on them, in one map under a mutex. A
 * MsgThreadTracker adds the entry when constructed and removes it when destroyed, and the lookups
 * read it. Each operation uses the id of the calling thread, so a tracker must be destroyed on the
 * thread that created it.
 */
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
            // The checks fail after unlocking: the fatal path's hooks may ask
            // which message thread they run on.
            void Add(MsgThread* pThread)
            {
                const Platform::ThreadID id = Platform::Thread::GetCurrentThreadID();
                bool registered = false;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // operator[] inserts null for an unknown id, so null means not registered; a
                    // pointer already there is left in place.
                    MsgThread*& entry = m_map[id];
                    registered = entry != nullptr;
                    if (!registered)
                        entry = pThread;
                }
                if (registered)
                    ESS_HALT("m_map[id] == 0");
            }

            void Remove()
            {
                const Platform::ThreadID id = Platform::Thread::GetCurrentThreadID();
                bool found = false;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    auto i = m_map.find(id);
                    found = i != m_map.end();
                    if (found)
                        m_map.erase(i);
                }
                if (!found)
                    ESS_HALT("i != m_map.end()");
            }

            MsgThread* Find()
            {
                const Platform::ThreadID id = Platform::Thread::GetCurrentThreadID();
                std::lock_guard<std::mutex> lock(m_mutex);
                auto i = m_map.find(id);
                // Only the calling thread adds or removes the entry under its own id, so the
                // result cannot go stale between the unlock and the caller's use of it.
                return i == m_map.end() ? nullptr : i->second;
            }

        private:
            Platform::Mutex m_mutex;
            std::map<Platform::ThreadID, MsgThread*> m_map; // guarded by m_mutex
        };

        Registry& Instance()
        {
            // The language runs this initialisation once even when several threads make the first
            // call together, so they share one registry.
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
