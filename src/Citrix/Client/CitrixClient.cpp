#include "Citrix/Client/CitrixClient.h"

#include <cstring>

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
                                  VdiCommon::ILowLevelTransportEvents& events)
                    : iCore::MsgObject(thread, OwnedByCreator),
                      m_driver(GetDriver()),
                      m_log(log, "Client", false, QmLogV2::ChildrenDetach::Forbidden),
                      m_events(events)
                {
                    m_subscription =
                        m_driver.SubscribeOnReceivePacket([this](QmVirtChannel::DataPack pack) { OnPacket(pack); });
                }

                void SendPacket(const Utils::ByteArray& data,
                                const boost::function<void(VdiCommon::SendDataRes const&)>& onDone) override
                {
                    data.AssertIsNotNull();
                    const QmVirtChannel::DataPack pack{data.Data(), data.Size()};
                    onDone(m_driver.SendPacket(pack));
                }

                void Start() override
                {
                    const unsigned long maxPacketSize = static_cast<unsigned long>(m_driver.GetMaxPacketSize());
                    PutFunctor([this, maxPacketSize]() { m_events.OnConnected(true, maxPacketSize); });
                }

            private:
                // The client's thread: the bytes are the client's only while
                // this runs.
                void OnPacket(const QmVirtChannel::DataPack& pack)
                {
                    Utils::ByteArray copy(pack.size, 0);
                    if (pack.size != 0)
                        std::memcpy(copy.Data(), pack.data, pack.size);
                    PutFunctor([this, copy]() { m_events.OnDataRecv(copy); });
                }

                // Goes after the log and before the message object: ending it
                // waits for a delivery that may still post here.
                Utils::NotificationHandle m_subscription;
                QmVirtChannel::DriverCoreBase& m_driver;
                QmLogV2::Log m_log;
                VdiCommon::ILowLevelTransportEvents& m_events;
            };
        }

        std::unique_ptr<VdiCommon::ILowLevelTransport> CreateLowLevelTransport(
            iCore::MsgThread& thread, QmLogV2::Log& log, VdiCommon::ILowLevelTransportEvents& events)
        {
            return std::make_unique<LowLevelTransport>(thread, log, events);
        }

        QmVirtChannel::DriverCoreBase& GetDriver()
        {
            return QmVirtChannel::GetQmVirtualChannelDriver();
        }
    }
}
