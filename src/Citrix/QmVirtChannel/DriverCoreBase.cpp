/*
 * Connects the driver core to the client in two winstation calls and then relays packets both
 * ways. Both calls fill one shared parameter record, and the second needs what the first stored
 * there: the open yields the channel number, the hook registers a receive procedure for it and
 * brings back the procedures for sending. Incoming data enters through a static function, which
 * has no object of its own and finds the core through the process-wide accessor before it notifies
 * the subscribers. Outgoing data starts in the derived core, which calls back into the thin
 * wrappers here. A failure in either call leaves as an exception that carries the client's status.
 */
#include "Citrix/QmVirtChannel/DriverCoreBase.h"

#include <cstring>
#include <exception>
#include <utility>

#include <fmt/xchar.h>

#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/QmVirtChannel/VdGlue.h"
#include "Citrix/Shared/Constants.h"
#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Tag.h"

namespace Citrix
{
    namespace QmVirtChannel
    {
        namespace
        {
            using Shared::Constants::c_qmSpVirtualChannelName;

            // Channel numbers the client's 32-bit channel mask can hold.
            constexpr unsigned c_channelMaskBits = 32;

            // SetOpenVirtChannel copies as many bytes as the field holds, so a shorter constant
            // would be read past its end and a longer one would lose its tail, the terminator
            // included.
            static_assert(sizeof(c_qmSpVirtualChannelName) == sizeof(OPENVIRTUALCHANNEL::pVirtualChannelName),
                          "the channel name fills the open query's name field exactly");

            // One winstation call that carries one information record.
            int CallWinstation(DriverCoreBase& core, unsigned short index, std::uint32_t infoClass, void* pRecord,
                               std::uint16_t recordLength)
            {
                // The open query and the hook share this request layout.
                WDQUERYINFORMATION request{};
                request.WdInformationClass = infoClass;
                // The record travels by pointer and serves both ways: the caller fills in its
                // inputs and, after a success, reads the client's answers from the same object.
                // The size the client may write back into requestSize is not used.
                request.pWdInformation = pRecord;
                request.WdInformationLength = recordLength;
                unsigned short requestSize = sizeof(request);
                return core.VdCallWd(index, &request, &requestSize);
            }

            // InitiateQmVirtualChannelDriver catches this exception and returns its value, so the
            // status given here is what the start-up reports to the client.
            [[noreturn]] void ThrowInitialization(int status)
            {
                ESS::DoExceptionEx<DriverCoreBase::InitializationException>(L"InitializationException", ESS_LOCATION,
                                                                            status);
            }
        }

        DriverCoreBase::DriverCoreBase(QmLogV2::Log& parentLog)
            : m_log(parentLog, "DriverCoreBase", false, QmLogV2::ChildrenDetach::Forbidden)
        {
        }

        DriverCoreBase::~DriverCoreBase()
        {
            // Normally done by the derived core already; a no-op then.
            ReleaseClientObjects();
        }

        void DriverCoreBase::Init(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
        {
            // Must come first: both steps below go through VdCallWd, which asserts on a null VD.
            // The open must also precede the hook, which is registered under the channel number
            // the open stores. The size is answered before either can fail, so a refused open
            // leaves 48 there too.
            m_params.m_pVd = pVd;
            *pSize = c_openAnswerSize;
            SetOpenVirtChannel(pOpen);
            SetWriteHook();
        }

        int DriverCoreBase::VdCallWd(unsigned short index, void* pData, unsigned short* pSize)
        {
            ESS_ASSERT(m_params.m_pVd);
            // The leading :: selects the client's glue function; the plain name would find this
            // member, which takes no VD.
            return ::VdCallWd(m_params.m_pVd, index, pData, pSize);
        }

        std::wstring DriverCoreBase::ToString() const
        {
            return fmt::format(L"DriverParameters:\nChannel id: {}\nMax data size: {}\n", m_params.m_channel,
                               m_params.m_maxDataSize);
        }

        std::size_t DriverCoreBase::GetMaxPacketSize() const
        {
            // Zero until the write hook has succeeded, as the limit comes with the hook's answer.
            return m_params.m_maxDataSize;
        }

        VdiCommon::SendDataRes DriverCoreBase::SendPacket(const DataPack& pack)
        {
            return SendPacketImpl(pack);
        }

        void DriverCoreBase::AddClientObject(std::unique_ptr<Utils::IVirtualDestroy>&& object)
        {
            // The position in the list decides the release order, so an object must be added after
            // those it depends on.
            m_params.m_clientObjects.push_back(std::move(object));
        }

        Utils::NotificationHandle DriverCoreBase::SubscribeOnReceivePacket(const boost::function<void(DataPack)>& fn)
        {
            return m_params.m_receivers.CreateHandle(fn);
        }

        // Every path returns success, a dropped packet included, so the log is the only place
        // where a drop shows. The checks run from the cheapest fact to the core itself, each one
        // making the next step possible.
        int DriverCoreBase::ICADataArrival(void* pVdData, unsigned short channel, unsigned char* pData,
                                           unsigned short length)
        {
            // The root log is used because the core, and with it the core's own log, may not exist
            // here.
            const QmLogV2::Log& log = QmLogV2::RootNode();
            const VD* pVd = static_cast<const VD*>(pVdData);
            if (pVd == nullptr)
            {
                log.Add(QmLogV2::g_warning, "ICADataArrival, null pointer pVd");
                return CLIENT_STATUS_SUCCESS;
            }
            // AppInitializing stores the marker only after the open and the hook have both
            // succeeded, so a packet that arrives before that is dropped here.
            if (reinterpret_cast<std::uintptr_t>(pVd->pPrivate) != Shared::Constants::c_qmDriverMarker)
            {
                log.Add(QmLogV2::g_warning, "ICADataArrival, incorrect pPrivate data");
                return CLIENT_STATUS_SUCCESS;
            }
            // GetQmVirtualChannelDriver asserts when there is no core, so its absence has to be
            // caught first.
            if (!QmVirtualChannelDriverIsValid())
            {
                log.Add(QmLogV2::g_warning, "ICADataArrival, DriverCore isn't initialized");
                return CLIENT_STATUS_SUCCESS;
            }
            if ((pData == nullptr) && (length != 0))
            {
                log.Add(QmLogV2::g_warning, "ICADataArrival, null data with length {}", length);
                return CLIENT_STATUS_SUCCESS;
            }
            // Subscribers copy what they get: an empty packet must not hand them null.
            static const unsigned char s_noBytes = 0;
            // The client's code cannot pass an exception on: a subscriber
            // that throws costs this packet, not the client.
            try
            {
                // A null block with length 0 gets this far and is passed on as the address of
                // s_noBytes with length 0.
                GetQmVirtualChannelDriver().OnPacketReceivedProc((pData != nullptr) ? pData : &s_noBytes, length);
            }
            catch (const std::exception& e)
            {
                log.Add(QmLogV2::g_warning, "ICADataArrival, packet of {} bytes dropped: {}", length, e.what());
            }
            catch (...)
            {
                log.Add(QmLogV2::g_warning, "ICADataArrival, packet of {} bytes dropped: unknown exception", length);
            }
            return CLIENT_STATUS_SUCCESS;
        }

        // Objects go one at a time from the back, since clearing the vector would not promise an
        // order: A, B, C added in turn are destroyed as C, B, A. A second call finds the list
        // empty and does nothing.
        void DriverCoreBase::ReleaseClientObjects()
        {
            // A later object may use an earlier one.
            while (!m_params.m_clientObjects.empty())
                m_params.m_clientObjects.pop_back();
        }

        int DriverCoreBase::OutBufReserve(unsigned short size)
        {
            // Like its siblings below, the procedure stays null until SetWriteHook has stored the
            // hook's answer; the assert stops a call made before that. The client's result is
            // passed back unchanged.
            ESS_ASSERT(m_params.m_pOutBufReserveProc);
            return m_params.m_pOutBufReserveProc(m_params.m_pWdData, size);
        }

        int DriverCoreBase::OutBufAppend(unsigned char* pData, unsigned short size)
        {
            ESS_ASSERT(m_params.m_pOutBufAppendProc);
            return m_params.m_pOutBufAppendProc(m_params.m_pWdData, pData, size);
        }

        int DriverCoreBase::AppendVdHeader(unsigned short size)
        {
            ESS_ASSERT(m_params.m_pAppendVdHeaderProc);
            return m_params.m_pAppendVdHeaderProc(m_params.m_pWdData, m_params.m_channel, size);
        }

        int DriverCoreBase::OutBufWrite()
        {
            ESS_ASSERT(m_params.m_pOutBufWriteProc);
            return m_params.m_pOutBufWriteProc(m_params.m_pWdData);
        }

        int DriverCoreBase::QueueVirtualWrite(MEMORY_SECTION* pSections)
        {
            ESS_ASSERT(m_params.m_pQueueVirtualWriteProc);
            return m_params.m_pQueueVirtualWriteProc(m_params.m_pWdData, m_params.m_channel, pSections, 1, 0);
        }

        void DriverCoreBase::OnPacketReceivedProc(const void* pData, std::size_t length)
        {
            // An exception from a subscriber passes through here to the handlers in
            // ICADataArrival.
            m_params.m_receivers.NotifyAll(DataPack{pData, length});
        }

        void DriverCoreBase::SetOpenVirtChannel(VDOPEN* pOpen)
        {
            OPENVIRTUALCHANNEL channel{};
            std::memcpy(channel.pVirtualChannelName, c_qmSpVirtualChannelName, sizeof(channel.pVirtualChannelName));
            int status = CallWinstation(*this, WDxQUERYINFORMATION, WdOpenVirtualChannel, &channel, sizeof(channel));
            // A number the channel mask cannot hold fails the open like a refusal.
            if ((status == CLIENT_STATUS_SUCCESS) && (channel.Channel >= c_channelMaskBits))
                status = CLIENT_ERROR_BAD_CHANNEL_NUMBER;
            if (status != CLIENT_STATUS_SUCCESS)
            {
                m_log.Add(QmLogV2::g_error, "Could not open '{}' channel, rc: {}", c_qmSpVirtualChannelName, status);
                ThrowInitialization(status);
            }

            // Channel 5 gives the mask 0x20 and channel 31 gives 0x80000000, which is why the 1 is
            // an unsigned 32-bit value. The range check above must come first, because shifting by
            // 32 or more is undefined. A refused open leaves the client's mask untouched.
            pOpen->ChannelMask = std::uint32_t{1} << channel.Channel;
            m_params.m_channel = channel.Channel;
            m_log.Add(QmLogV2::g_info, "Opening channel {}", c_qmSpVirtualChannelName);
        }

        void DriverCoreBase::SetWriteHook()
        {
            VDWRITEHOOK hook;
            std::memset(&hook, 0, sizeof(hook));
            hook.Type = m_params.m_channel;
            // The client hands this pointer back as the first argument of ICADataArrival, which
            // reads the marker through it.
            hook.pVdData = m_params.m_pVd;
            hook.pProc = &DriverCoreBase::ICADataArrival;
            const int status = CallWinstation(*this, WDxSETINFORMATION, WdVirtualWriteHook, &hook, sizeof(hook));
            if (status != CLIENT_STATUS_SUCCESS)
            {
                m_log.Add(QmLogV2::g_error, "WdVirtualWriteHook failed, rc: {}", status);
                ThrowInitialization(status);
            }

            m_log.Add(QmLogV2::g_info, "Writehook channel number={} vdwh.pVdData={} rc={}", m_params.m_channel,
                      hook.pVdData, status);
            // The hook record is a local, so what the client returned in it is copied before it
            // goes out of scope. This pointer is the first argument of each client procedure
            // stored below.
            m_params.m_pWdData = hook.pWdData;
            m_params.m_pOutBufReserveProc = hook.pOutBufReserveProc;
            m_params.m_pOutBufAppendProc = hook.pOutBufAppendProc;
            m_params.m_pOutBufWriteProc = hook.pOutBufWriteProc;
            m_params.m_pAppendVdHeaderProc = hook.pAppendVdHeaderProc;
            m_params.m_maxDataSize = hook.MaximumWriteSize;
            m_params.m_pQueueVirtualWriteProc = hook.pQueueVirtualWriteProc;
        }
    }
}
