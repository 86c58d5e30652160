/*
 * Answers the ICA client's virtual-driver calls through one process-wide object and sends plain
 * text to the client's own trace. Opening, closing and polling are passed on to functions
 * elsewhere in the plug-in, and their channel state is not kept in the object, which holds only
 * its log. The information calls are answered on the spot: one fills a fixed-layout module record,
 * the others mostly just log and report success. GetDriverImpl hands the object out, and the entry
 * points call it through IDriverApi.
 */
#include "Citrix/QmVirtChannel/DriverImpl.h"

#include <cstdint>
#include <cstring>

#include "Citrix/QmVirtChannel/AppInitializing.h"
#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/QmVirtChannel/VdGlue.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/Tag.h"

namespace Citrix
{
    namespace QmVirtChannel
    {
        namespace
        {
            // The client's trace class of virtual drivers, always enabled.
            constexpr unsigned int c_clientLogClass = 34;
            constexpr unsigned int c_clientLogEnable = 1;

            // The module record DriverInfo writes.
            constexpr std::uint16_t c_moduleRecordSize = 48;
            // Reported through pSize and separate from the 48 bytes of the record itself, which
            // are reported through ByteCount.
            constexpr unsigned short c_infoAnswerSize = 16;
            constexpr std::size_t c_moduleClassOffset = 3;
            constexpr std::size_t c_hostModuleNameOffset = 19;
            constexpr std::size_t c_channelMaskOffset = 36;
            constexpr std::size_t c_flowOffset = 40;
            constexpr char c_hostModuleName[] = "ICA";

            // Copies byte by byte because a field may sit at an odd offset, where a store through
            // a cast pointer would be misaligned. T alone decides how many bytes are written, and
            // the caller must have checked that they fit.
            template <class T>
            void PutAt(std::uint8_t* pRecord, std::size_t offset, T value)
            {
                std::memcpy(pRecord + offset, &value, sizeof(value));
            }

            class Driver : public IDriverApi
            {
            public:
                Driver() : m_log(QmLogV2::RootNode(), "Driver", false, QmLogV2::ChildrenDetach::Forbidden) {}

                // An exception from AppInitializing is not caught here but passes on to the
                // caller.
                int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize) override
                {
                    m_log.Add(QmLogV2::g_info, "DriverOpen entered");
                    const int status = AppInitializing(pVd, pOpen, pSize);
                    if (status != CLIENT_STATUS_SUCCESS)
                        m_log.Add(QmLogV2::g_info, "DriverOpen, failed: {}", status);
                    return status;
                }

                int DriverClose(VD*, DLLCLOSE*, unsigned short*) override
                {
                    m_log.Add(QmLogV2::g_info, "DriverClose entered");
                    ReleaseQmVirtualDriver();
                    return CLIENT_STATUS_SUCCESS;
                }

                // Works as a size query too: with ByteCount 0 the caller gets 48 back with the
                // too-small status and the buffer is not touched. With 48 or more the record is
                // written, its last field ending at byte 42.
                int DriverInfo(VD* pVd, DLLINFO* pInfo, unsigned short* pSize) override
                {
                    m_log.Add(QmLogV2::g_info, "DriverInfo entered");
                    *pSize = c_infoAnswerSize;
                    // The client learns the size it must offer on both paths.
                    const std::uint16_t offered = pInfo->ByteCount;
                    // Must come after the offered size is saved, or the check below would compare
                    // 48 with itself and never refuse a short buffer.
                    pInfo->ByteCount = c_moduleRecordSize;
                    if (offered < c_moduleRecordSize)
                    {
                        m_log.Add(QmLogV2::g_info, "DriverInfo: CLIENT_ERROR_BUFFER_TOO_SMALL");
                        return CLIENT_ERROR_BUFFER_TOO_SMALL;
                    }
                    // Only the fields the client reads; the other bytes stay as they are.
                    std::uint8_t* pRecord = pInfo->pBuffer;
                    PutAt<std::uint16_t>(pRecord, 0, c_moduleRecordSize);
                    PutAt<std::uint8_t>(pRecord, c_moduleClassOffset, Module_VirtualDriver);
                    // sizeof counts the terminating zero, so four bytes go to offsets 19 to 22.
                    std::memcpy(pRecord + c_hostModuleNameOffset, c_hostModuleName, sizeof(c_hostModuleName));
                    PutAt<std::uint32_t>(pRecord, c_channelMaskOffset, pVd->ChannelMask);
                    // The explicit type matters: a bare 0 would be deduced as int and clear four
                    // bytes instead of two.
                    PutAt<std::uint16_t>(pRecord, c_flowOffset, 0);
                    m_log.Add(QmLogV2::g_info, "DriverInfo: CLIENT_STATUS_SUCCESS");
                    return CLIENT_STATUS_SUCCESS;
                }

                // The status goes back unchanged, so the client sees directly whether a packet was
                // written, nothing was waiting or a retry is due.
                int DriverPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize) override
                {
                    return QmVirtChannelDriverPoll(pVd, pPoll, pSize);
                }

                // Success here carries no data: the caller's record and size stay as they were.
                int DriverQueryInformation(VD*, VDQUERYINFORMATION*, unsigned short*) override
                {
                    m_log.Add(QmLogV2::g_info, "DriverQueryInformation entered");
                    return CLIENT_STATUS_SUCCESS;
                }

                // The request is only logged and changes no state. Unknown classes also get
                // success, without a log line. pInfo is read unconditionally, so it must not be
                // null.
                int DriverSetInformation(VD*, VDSETINFORMATION* pInfo, unsigned short*) override
                {
                    switch (pInfo->VdInformationClass)
                    {
                    case VdSupportHighThroughput:
                        m_log.Add(QmLogV2::g_info, "DriverSetInformation VdSupportHighThroughput");
                        break;
                    case VdFlush:
                        m_log.Add(QmLogV2::g_info, "DriverSetInformation VdFlush");
                        break;
                    case VdDisableModule:
                        m_log.Add(QmLogV2::g_info, "DriverSetInformation VdDisableModule");
                        break;
                    default:
                        break;
                    }
                    return CLIENT_STATUS_SUCCESS;
                }

                // The error record is left unfilled, so success does not mean that it holds an
                // error.
                int DriverGetLastError(VD*, VDLASTERROR*) override
                {
                    m_log.Add(QmLogV2::g_info, "DriverGetLastError entered");
                    return CLIENT_STATUS_SUCCESS;
                }

            private:
                QmLogV2::Log m_log;
            };
        }

        // The static is initialised once, even with concurrent first calls. If the constructor
        // throws, it stays uninitialised and the next call tries again, which lets the load hook's
        // failed attempt be repeated.
        IDriverApi* GetDriverImpl()
        {
            // Never destroyed: the client may still call an entry point while
            // the process goes down.
            static Driver* const s_pDriver = new Driver();
            return s_pDriver;
        }

        void CitrixClientLog(const std::string& text)
        {
            // c_str() selects the const char* overload; passing the string itself would call this
            // function again without end.
            CitrixClientLog(text.c_str());
        }

        void CitrixClientLog(const char* text)
        {
            LogPrintf(c_clientLogClass, c_clientLogEnable, text);
        }
    }
}
