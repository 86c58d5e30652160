#include <atomic>
#include <cstdint>
#include <memory>
#include <queue>
#include <utility>

#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/QmVirtChannel/DriverCoreBase.h"
#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "QmLogV2/Tag.h"
#include "Utils/Memory/ByteArray.h"
#include "Utils/Threads/Mutexed.h"

namespace Citrix
{
    namespace QmVirtChannel
    {
        namespace
        {
            constexpr std::size_t c_sendQueueLimit = 128;

            // The client's first polls come before the channel is ready for
            // writes; they are answered "no data" once per process, never again
            // for a later core.
            std::atomic<int> g_warmUpPollsLeft{100}; // polled on the client's thread only

            // Adds the send queue: packets wait here (oldest first) for the
            // client's polls, one written per poll.
            class DriverCore : public DriverCoreBase
            {
            public:
                explicit DriverCore(QmLogV2::Log& parentLog) : DriverCoreBase(parentLog) {}

                ~DriverCore() override
                {
                    // The kept objects (the bridge thread among them) may still
                    // send while they stop: the queue must outlive them.
                    ReleaseClientObjects();
                    const Queue::Ptr queue = m_queue.LockPtr();
                    EndOverrun(*queue);
                    EndRefusals(*queue);
                }

                int OnPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize) override
                {
                    const int left = g_warmUpPollsLeft.load(std::memory_order_relaxed);
                    if (left > 0)
                    {
                        g_warmUpPollsLeft.store(left - 1, std::memory_order_relaxed);
                        return CLIENT_STATUS_NO_DATA;
                    }

                    const Queue::Ptr queue = m_queue.LockPtr();
                    if (queue->packets.empty())
                        return CLIENT_STATUS_NO_DATA;

                    // The client gets the queued block itself; it is not shared,
                    // so Data() does not copy it.
                    Utils::ByteArray& packet = queue->packets.front();
                    MEMORY_SECTION section{static_cast<std::uint32_t>(packet.Size()), packet.Data()};
                    const int status = QueueVirtualWrite(&section);
                    if (status != CLIENT_STATUS_SUCCESS)
                    {
                        // The client's flow control: its output is busy now and
                        // then, and the packet goes at a later poll. Said once,
                        // counted until the client has taken a queue's worth
                        // of writes in a row.
                        if (queue->writesRefused++ == 0)
                            CoreLog().Add(QmLogV2::g_warning, "QueueVirtualWrite failed: {}", status);
                        queue->takenInARow = 0;
                        return CLIENT_STATUS_ERROR_RETRY;
                    }
                    CoreLog().Add(QmLogV2::g_info, "QueueVirtualWrite success: {}", status);
                    queue->packets.pop();
                    if (queue->packets.empty())
                        EndOverrun(*queue);
                    if (queue->writesRefused != 0 && ++queue->takenInARow >= c_sendQueueLimit)
                        EndRefusals(*queue);
                    return CLIENT_STATUS_SUCCESS;
                }

            protected:
                VdiCommon::SendDataRes SendPacketImpl(const DataPack& pack) override
                {
                    if (pack.size > GetMaxPacketSize())
                        return VdiCommon::SendDataRes::Failed;

                    const Queue::Ptr queue = m_queue.LockPtr();
                    if (queue->packets.size() >= c_sendQueueLimit)
                    {
                        // The sender offers the packet again every few
                        // milliseconds while the client does not poll: said
                        // once, counted until the client has emptied the queue.
                        if (queue->refused++ == 0)
                            CoreLog().Add(QmLogV2::g_warning, "Send queue overrun.");
                        return VdiCommon::SendDataRes::TryLater;
                    }
                    Utils::ByteArray packet(std::size_t{0}, std::uint8_t{0}, GetMaxPacketSize());
                    // An empty packet may come without bytes: never copy from null.
                    if (pack.size != 0)
                        packet.Append(pack.data, pack.size, false);
                    queue->packets.push(std::move(packet));
                    return VdiCommon::SendDataRes::Ok;
                }

            private:
                struct SendQueue
                {
                    std::queue<Utils::ByteArray> packets;
                    std::uint64_t refused = 0;       // sends refused since the queue was last empty
                    std::uint64_t writesRefused = 0; // by the client in the current run of refusals
                    std::size_t takenInARow = 0;     // writes taken since the last refusal
                };
                using Queue = Utils::Mutexed<SendQueue, Platform::MutexRecursive>;

                void EndOverrun(SendQueue& queue) const
                {
                    if (queue.refused == 0)
                        return;
                    CoreLog().Add(QmLogV2::g_warning, "Send queue overrun ended: {} sends refused.", queue.refused);
                    queue.refused = 0;
                }

                void EndRefusals(SendQueue& queue) const
                {
                    if (queue.writesRefused == 0)
                        return;
                    CoreLog().Add(QmLogV2::g_warning, "QueueVirtualWrite refusals ended: {} writes refused.",
                                  queue.writesRefused);
                    queue.writesRefused = 0;
                    queue.takenInARow = 0;
                }

                Queue m_queue; // SendPacketImpl on any thread, OnPoll on the client's
            };
        }

        DriverCoreBase* CreateDriverCore(QmLogV2::Log& log, VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
        {
            ESS_ASSERT(pVd && pSize);
            pVd->pPrivate = nullptr;
            *pSize = DriverCoreBase::c_openAnswerSize;
            auto core = std::make_unique<DriverCore>(log);
            core->Init(pVd, pOpen, pSize);
            log.Add(QmLogV2::g_info, core->ToString().c_str());
            return core.release();
        }
    }
}
