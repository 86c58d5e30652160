#pragma once

// DriverCoreBase: the plug-in's side of the virtual channel while the client
// has the driver open. Init opens the channel by name through the client's
// winstation and installs the write hook; the client then delivers every
// arriving packet to ICADataArrival, which fans it out to the subscribers.
// Sending and polling (the send queue) belong to the platform's derived core.
//
// Ownership: the core owns the objects handed to AddClientObject and
// destroys them, newest first, before anything else of its own; the derived
// core calls ReleaseClientObjects first thing in its destructor so that they
// still see the whole core. The client's records and procedures are the
// client's.
//
// Threads: Init, OnPoll, ICADataArrival, AddClientObject and destruction run
// on the client's thread. The parameters are written by Init before any other
// thread can reach the core and only read afterwards. Subscribing and sending
// may come from any thread.
//
// Fatal: "m_params.m_pVd" (VdCallWd before Init); a client procedure that the
// hook did not return ("m_params.m_pQueueVirtualWriteProc" and its siblings).
// A refused open or hook throws InitializationException with the client's
// status; a channel number the 32-bit mask cannot hold is refused the same
// way with CLIENT_ERROR_BAD_CHANNEL_NUMBER.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "Citrix/QmVirtChannel/IVirtualChannelDriver.h"
#include "Citrix/QmVirtChannel/IcaVdApi.h"
#include "ESS/Exception.h"
#include "QmLogV2/Log.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Base/Notification.h"
#include "VdiCommon/SendDataRes.h"

namespace Citrix
{
    namespace QmVirtChannel
    {
        // The client's status codes as the core accessors return them.
        using CitrixResult = int;

        class DriverCoreBase : public IVirtualChannelDriver
        {
        public:
            struct Parameters
            {
                void* m_pWdData = nullptr;
                VD* m_pVd = nullptr;
                std::uint16_t m_channel = 0;
                POUTBUFRESERVEPROC m_pOutBufReserveProc = nullptr;
                POUTBUFAPPENDPROC m_pOutBufAppendProc = nullptr;
                POUTBUFWRITEPROC m_pOutBufWriteProc = nullptr;
                PAPPENDVDHEADERPROC m_pAppendVdHeaderProc = nullptr;
                std::uint16_t m_maxDataSize = 0;
                PQUEUEVIRTUALWRITEPROC m_pQueueVirtualWriteProc = nullptr;
                std::vector<std::unique_ptr<Utils::IVirtualDestroy>> m_clientObjects; // in order of addition
                Utils::Notification<DataPack, Utils::details::NotificationStrategyThreadSafe> m_receivers;
            };

            // The open failed; Value() is the client's status.
            class InitializationException : public ESS::BaseExceptionT<int>
            {
            public:
                using ESS::BaseExceptionT<int>::BaseExceptionT;
            };

            // What the open answers in its size out-parameter.
            static constexpr unsigned short c_openAnswerSize = 48;

            explicit DriverCoreBase(QmLogV2::Log& parentLog);
            ~DriverCoreBase() override;

            DriverCoreBase(const DriverCoreBase&) = delete;
            DriverCoreBase& operator=(const DriverCoreBase&) = delete;

            // Keeps the VD, answers the open's size (48), opens the channel and
            // installs the write hook.
            void Init(VD* pVd, VDOPEN* pOpen, unsigned short* pSize);

            // The winstation procedure `index` through the client's glue.
            int VdCallWd(unsigned short index, void* pData, unsigned short* pSize);

            std::wstring ToString() const;

            std::size_t GetMaxPacketSize() const override;
            VdiCommon::SendDataRes SendPacket(const DataPack& pack) override;
            void AddClientObject(std::unique_ptr<Utils::IVirtualDestroy>&& object) override;
            Utils::NotificationHandle SubscribeOnReceivePacket(const boost::function<void(DataPack)>& fn) override;

            // One poll of the client: writes at most one queued packet.
            virtual int OnPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize) = 0;

            // The receive procedure installed with the write hook; pVdData is
            // the hooked VD. Drops (with a warning) what arrives without the
            // driver marker, without a core, or as a null block with a length,
            // and a packet that a subscriber throws on: no exception reaches
            // the client.
            static int ICADataArrival(void* pVdData, unsigned short channel, unsigned char* pData,
                                      unsigned short length);

        protected:
            virtual VdiCommon::SendDataRes SendPacketImpl(const DataPack& pack) = 0;

            // Destroys the kept objects, newest first.
            void ReleaseClientObjects();

            const QmLogV2::Log& CoreLog() const { return m_log; }

            // The client's procedures, each with the winstation data first.
            int OutBufReserve(unsigned short size);
            int OutBufAppend(unsigned char* pData, unsigned short size);
            int AppendVdHeader(unsigned short size);
            int OutBufWrite();
            // One section, no flags.
            int QueueVirtualWrite(MEMORY_SECTION* pSections);

        private:
            void OnPacketReceivedProc(const void* pData, std::size_t length);
            void SetOpenVirtChannel(VDOPEN* pOpen);
            void SetWriteHook();

            Parameters m_params;
            QmLogV2::Log m_log; // goes before the subscriber list
        };
    }
}
