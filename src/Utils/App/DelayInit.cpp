#include "Utils/App/DelayInit.h"

#include <algorithm>
#include <cstddef>

#include "ESS/Assert.h"

namespace Utils
{
    DelayInitHost& DelayInitHost::Inst()
    {
        // Function-local: the first static initialiser that registers creates it,
        // whatever the order of the source files.
        static DelayInitHost host;
        return host;
    }

    void DelayInitHost::Register(const boost::function<void()>& f, int priority)
    {
        ESS_ASSERT(f);
        m_list.emplace_back(f, priority);
    }

    void DelayInitHost::DoInit()
    {
        ESS_ASSERT(!m_initDone);

        std::sort(m_list.begin(), m_list.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });

        // Only what was registered when the run began; each function is called
        // through a copy so that a stray registration cannot move it mid-call.
        const std::size_t count = m_list.size();
        for (std::size_t i = 0; i < count; ++i)
        {
            const boost::function<void()> f = m_list[i].first;
            f();
        }

        m_list.erase(m_list.begin(), m_list.begin() + static_cast<std::ptrdiff_t>(count));
        m_initDone = true;
    }
}
