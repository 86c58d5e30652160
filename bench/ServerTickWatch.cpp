#include "ServerTickWatch.h"

#include <algorithm>

#include <boost/optional.hpp>
#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "QtSharedMemTransp/Segment.h"
#include "Support/SysVSegments.h"

namespace RelayBench
{
    namespace
    {
        namespace Seg = QtSharedMemTransp::Segment;

        // The segment's size; none once it is gone or its creator has let it
        // go (marked it for removal).
        boost::optional<std::size_t> LiveSize(int id)
        {
            shmid_ds info{};
            if (::shmctl(id, IPC_STAT, &info) != 0 || (info.shm_perm.mode & SHM_DEST) != 0)
                return boost::none;
            return std::size_t(info.shm_segsz);
        }
    } // namespace

    ServerTickWatch::ServerTickWatch(pid_t creator, std::chrono::milliseconds period)
        : m_creator(creator), m_period(period), m_thread([this]() { Run(); })
    {
    }

    ServerTickWatch::~ServerTickWatch()
    {
        if (m_thread.joinable())
            Stop();
    }

    ServerTickWatch::Figures ServerTickWatch::Stop()
    {
        m_stop.store(true, std::memory_order_relaxed);
        m_thread.join();
        if (m_attached)
            EndStretch(Clock::now());
        Unmap();
        return m_figures;
    }

    void ServerTickWatch::Run()
    {
        // Above every ordinary thread where the system lets it, so that a
        // loaded machine delays the reads no more than the plug-in's poll;
        // where it does not, the longest read gap says how far it did.
        sched_param param{};
        param.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
        while (!m_stop.load(std::memory_order_relaxed))
        {
            if (m_segment == nullptr)
                MapNext();
            if (m_segment != nullptr)
                Read(Clock::now());
            std::this_thread::sleep_for(m_period);
        }
    }

    void ServerTickWatch::MapNext()
    {
        for (const SysVSegment& listed : SysVSegments())
        {
            // Not attached by its creator: made and not mapped yet, or failed
            // and about to be removed by it; a watch holding it would keep it.
            if (listed.creator != m_creator || listed.attached == 0 || m_done.count(listed.id) != 0)
                continue;
            const boost::optional<std::size_t> size = LiveSize(listed.id);
            if (!size || *size < Seg::c_overhead)
            {
                m_done.insert(listed.id);
                continue;
            }
            void* const mapped = ::shmat(listed.id, nullptr, SHM_RDONLY);
            if (mapped == reinterpret_cast<void*>(-1))
                continue;
            m_id = listed.id;
            m_segment = static_cast<const std::uint8_t*>(mapped);
            m_attached = false;
            return;
        }
    }

    void ServerTickWatch::Read(Clock::time_point now)
    {
        const std::uint32_t link = Seg::LoadWord(m_segment, Seg::c_linkStateOffset);
        const bool letGo = !LiveSize(m_id);
        if (!m_attached)
        {
            if (link == Seg::c_linkAttached && !letGo)
            {
                m_attached = true;
                ++m_figures.links;
                m_lastTick = Seg::LoadWord(m_segment, Seg::c_serverTickOffset);
                m_changedAt = now;
                m_readAt = now;
            }
            else if (link == Seg::c_linkDisconnected || letGo)
                Unmap();
            return;
        }
        m_figures.longestReadGapMs =
            std::max(m_figures.longestReadGapMs, std::chrono::duration<double, std::milli>(now - m_readAt).count());
        m_readAt = now;
        const std::uint32_t tick = Seg::LoadWord(m_segment, Seg::c_serverTickOffset);
        if (tick != m_lastTick)
        {
            EndStretch(now);
            m_lastTick = tick;
        }
        if (link != Seg::c_linkAttached || letGo)
        {
            EndStretch(now);
            Unmap();
        }
    }

    void ServerTickWatch::EndStretch(Clock::time_point now)
    {
        m_figures.longestStillMs =
            std::max(m_figures.longestStillMs, std::chrono::duration<double, std::milli>(now - m_changedAt).count());
        m_changedAt = now;
    }

    void ServerTickWatch::Unmap()
    {
        if (m_segment == nullptr)
            return;
        ::shmdt(m_segment);
        m_done.insert(m_id);
        m_segment = nullptr;
        m_id = -1;
        m_attached = false;
    }
} // namespace RelayBench
