#pragma once

// The client's records as the stand-in client sees them: byte offsets and
// sizes, read and written with memcpy. Written independently of the driver's
// own declarations, so a layout mistake on either side shows up as a failed
// exchange instead of cancelling out. 64-bit pointers, natural alignment.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace PlatformSim
{
    namespace IcaRecords
    {
        template <class T>
        T Get(const void* base, size_t offset)
        {
            T value;
            std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
            return value;
        }

        template <class T>
        void Put(void* base, size_t offset, T value)
        {
            std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof(T));
        }

        // The driver's per-channel record.
        namespace Vd
        {
            constexpr size_t c_size = 32;
            constexpr size_t c_channelMask = 0;  // 32-bit
            constexpr size_t c_wdLink = 8;       // pointer to the winstation link
            constexpr size_t c_private = 24;     // the driver's own pointer
        }

        namespace VdOpen
        {
            constexpr size_t c_size = 24;
            constexpr size_t c_wdLink = 8;
            constexpr size_t c_channelMask = 16;  // 32-bit, set by the driver
        }

        // The winstation link: context and procedure table.
        namespace WdLink
        {
            constexpr size_t c_size = 24;
            constexpr size_t c_context = 0;
            constexpr size_t c_procedures = 8;
            constexpr size_t c_procedureCount = 16;  // 16-bit
        }

        namespace DllLink
        {
            constexpr size_t c_size = 32;
            constexpr size_t c_procedures = 0;        // out
            constexpr size_t c_data = 8;              // out
            constexpr size_t c_libMgrCallTable = 16;  // in
            constexpr size_t c_procedureCount = 24;   // 16-bit, out
        }

        // The request of every winstation call.
        namespace WdRequest
        {
            constexpr size_t c_size = 24;
            constexpr size_t c_class = 0;   // 32-bit
            constexpr size_t c_data = 8;
            constexpr size_t c_length = 16; // 16-bit
        }

        namespace OpenChannel
        {
            constexpr size_t c_size = 16;
            constexpr size_t c_name = 0;
            constexpr size_t c_nameSize = 8;
            constexpr size_t c_channel = 8;  // 16-bit, returned
        }

        namespace WriteHook
        {
            constexpr size_t c_size = 80;
            constexpr size_t c_channel = 0;  // 16-bit
            constexpr size_t c_vdData = 8;
            constexpr size_t c_receiveProc = 16;
            constexpr size_t c_wdData = 24;
            constexpr size_t c_outBufReserve = 32;
            constexpr size_t c_outBufAppend = 40;
            constexpr size_t c_outBufWrite = 48;
            constexpr size_t c_appendVdHeader = 56;
            constexpr size_t c_maxWriteSize = 64;  // 16-bit
            constexpr size_t c_queueVirtualWrite = 72;
        }

        namespace MemorySection
        {
            constexpr size_t c_size = 16;
            constexpr size_t c_length = 0;  // 32-bit
            constexpr size_t c_bytes = 8;
        }

        namespace DllInfo
        {
            constexpr size_t c_size = 16;
            constexpr size_t c_buffer = 0;
            constexpr size_t c_byteCount = 8;  // 16-bit
        }

        namespace DllPoll
        {
            constexpr size_t c_size = 4;
            constexpr size_t c_currentTime = 0;  // 32-bit milliseconds
        }

        namespace DllClose
        {
            constexpr size_t c_size = 4;
        }

        // Order of the procedure table the driver publishes at load.
        enum DriverProcedure : size_t
        {
            c_procLoad = 0,
            c_procUnload,
            c_procOpen,
            c_procClose,
            c_procInfo,
            c_procPoll,
            c_procQueryInformation,
            c_procSetInformation,
            c_driverProcCount
        };

        // Winstation procedures the driver reaches through its link.
        constexpr size_t c_wdQueryInformation = 6;
        constexpr size_t c_wdSetInformation = 7;
        constexpr size_t c_wdProcCount = 8;

        constexpr uint32_t c_classWriteHook = 10;
        constexpr uint32_t c_classOpenChannel = 33;
    }
}
