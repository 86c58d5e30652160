#include "SessTranspLayer/IdGen.h"

#include <memory>
#include <mutex>

#include "Platform/Mutex.h"
#include "Platform/PlatformTime.h"
#include "Utils/Base/Random.h"

namespace SessTranspLayer
{
    namespace
    {
        // A standard mutex rather than a QMutex: ThreadSanitizer cannot see
        // the uninstrumented Qt lock.
        Platform::Mutex g_mutex;
        std::unique_ptr<Utils::Random> g_rnd; // guarded by g_mutex

        // The caller holds g_mutex. A value from 1 to 0xFFFFFFFF.
        std::uint64_t DrawNonZero()
        {
            if (!g_rnd)
            {
                g_rnd = std::make_unique<Utils::Random>();
                g_rnd->SetState(Platform::GetSystemTickCount());
            }
            return std::uint64_t(g_rnd->Next(0xFFFFFFFF)) + 1;
        }
    }

    std::uint64_t IdGen::GenSrcId()
    {
        const std::lock_guard<Platform::Mutex> lock(g_mutex);
        const std::uint64_t r1 = DrawNonZero();
        const std::uint64_t r2 = DrawNonZero();
        return r1 * r2;
    }

    std::uint32_t IdGen::GenSessionId()
    {
        const std::lock_guard<Platform::Mutex> lock(g_mutex);
        return static_cast<std::uint32_t>(DrawNonZero());
    }
}
