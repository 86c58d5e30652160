/*
 * Supplies the id and name helpers that Platform::Thread forwards to; the id is Qt's handle of the
 * calling thread, and names end in that thread's registered name.
 */
#include "Platform/ThreadId.h"

#include <cstdint>

#include <QThread>

#include "Utils/Threads/ThreadNames.h"

namespace Platform
{
    ThreadID GetCurrentThreadID()
    {
        return QThread::currentThreadId();
    }

    namespace ThreadUtils
    {
        std::string ThreadIdToStr(ThreadID id)
        {
            return std::to_string(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id)));
        }

        std::string MakeThreadName(const std::string& name)
        {
            return name + "/" + Utils::ThreadNames::InstancePtr()->CurrentThreadName();
        }
    }
}
