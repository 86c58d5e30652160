/*
 * Joins the driver core's packet callback to the transport events of a message thread. Inbound
 * packets are copied into m_inbound during the callback, and a posted functor hands them to
 * m_events in slices. Outbound packets take no such detour: SendPacket calls the driver and passes
 * its result to onDone. The constructor subscribes, so packets can be queued before Start is
 * called.
 */
#include "Citrix/Client/CitrixClient.h"

#include "Citrix/Client/InboundPackets.h"
#include "Citrix/QmVirtChannel/DriverCore.h"
#include "QmLogV2/Log.h"
#include "Utils/Memory/ByteArray.h"
#include "iCore/MsgObject.h"

namespace Citrix
{
    namespace Client
    {
        namespace
        {
            class LowLevelTransport : public iCore::MsgObject, public VdiCommon::ILowLevelTransport
            {
            public:
                LowLevelTransport(iCore::MsgThread& thread, QmLogV2::Log& log,
                                  VdiCommon::ILowLevelTransportEvents& events, std::size_t maxInboundBytes)
                    : iCore::MsgObject(thread, OwnedByCreator),
                      m_driver(GetDriver()),
                      m_log(log, "Client", false, QmLogV2::ChildrenDetach::Forbidden),
                      m_events(events),
                      m_maxInboundBytes(maxInboundBytes),
                      m_inbound(maxInboundBytes)
                {
                    // Done in the body, when every other member exists: a packet may arrive as
                    // soon as the subscription stands, and OnPacket needs m_inbound.
                    m_subscription =
                        m_driver.SubscribeOnReceivePacket([this](QmVirtChannel::DataPack pack) { OnPacket(pack); });
                }

                void SendPacket(const Utils::ByteArray& data,
                                const boost::function<void(VdiCommon::SendDataRes const&)>& onDone) override
                {
                    data.AssertIsNotNull();
                    const QmVirtChannel::DataPack pack{data.Data(), data.Size()};
                    // onDone runs inside this call, on the caller's thread, so the caller must be
                    // ready for the result before it sends.
                    onDone(m_driver.SendPacket(pack));
                }

                void Start() override
                {
                    const unsigned long maxPacketSize = static_cast<unsigned long>(m_driver.GetMaxPacketSize());
                    // Posted rather than called, so OnConnected does not run inside the caller's
                    // Start.
                    PutFunctor([this, maxPacketSize]() { m_events.OnConnected(true, maxPacketSize); });
                }

            private:
                // The client's thread: the bytes are the client's only while
                // this runs.
                void OnPacket(const QmVirtChannel::DataPack& pack)
                {
                    // Put returns true only when no take is pending. Of three packets put before
                    // the thread gets to run, the first alone posts a functor, and that one take
                    // covers them all.
                    if (m_inbound.Put(pack.data, pack.size))
                        PutFunctor([this]() { TakeInbound(); });
                }

                // One slice a message, the next posted behind what is queued
                // by then: a burst never holds the thread's timers back for
                // longer than a slice.
                void TakeInbound()
                {
                    const InboundPackets::Taken taken = m_inbound.Take(c_inboundSliceBytes);
                    // The counts are of drops since the last take. The packets taken along with
                    // them all came before the gap, as Put accepts nothing after a drop until the
                    // queue has been emptied.
                    if (taken.droppedPackets != 0)
                        m_log.Add(QmLogV2::g_error,
                                  "{} channel packets of {} bytes dropped: more than {} bytes waited for this thread; "
                                  "the session ends at the gap",
                                  taken.droppedPackets, taken.droppedBytes, m_maxInboundBytes);
                    for (const Utils::ByteArray& packet : taken.packets)
                        m_events.OnDataRecv(packet);
                    // While packets remain, Put still regards a take as asked for and returns
                    // false, so the next functor has to be posted here; otherwise the rest would
                    // stay in the queue.
                    if (taken.more)
                        PutFunctor([this]() { TakeInbound(); });
                }

                QmVirtChannel::DriverCoreBase& m_driver;
                QmLogV2::Log m_log;
                VdiCommon::ILowLevelTransportEvents& m_events;
                // Kept for the log record; m_inbound is given the same limit and enforces it.
                const std::size_t m_maxInboundBytes;
                InboundPackets m_inbound;
                // Last, so ended first: ending it waits for a delivery under
                // way, which uses the queue.
                Utils::NotificationHandle m_subscription;
            };
        }

        std::unique_ptr<VdiCommon::ILowLevelTransport> CreateLowLevelTransport(
            iCore::MsgThread& thread, QmLogV2::Log& log, VdiCommon::ILowLevelTransportEvents& events,
            std::size_t maxInboundBytes)
        {
            return std::make_unique<LowLevelTransport>(thread, log, events, maxInboundBytes);
        }

        QmVirtChannel::DriverCoreBase& GetDriver()
        {
            return QmVirtChannel::GetQmVirtualChannelDriver();
        }
    }
}
