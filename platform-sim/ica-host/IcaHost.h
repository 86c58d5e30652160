#pragma once

// The stand-in ICA client: loads a virtual-driver library as the client does
// (dlopen, `Load`, then the published procedure table), answers the driver's
// winstation calls (open channel "QmSpVCh", install the write hook) and takes
// the driver's writes. Every step is a call of its own (open, deliver one
// packet, poll once, close), so tests drive a driver deterministically; the
// program sim-ica-host puts them in a periodic loop.
//
// Each step reports what happened as one text line to the event sink, e.g.
// "open 0 size 48", "poll 21 at 1", "write 12 status 0", or "error <text>"
// when the driver broke the interface (counted by Errors()); sim-ica-host's
// usage text lists them all. The poll line is reported only when the status
// differs from the previous poll's.
//
// The library also defines the client's `CtxTraceRedir` (reported as
// "trace <class> <enable> <text>"); a driver finds it only when the
// executable exports its symbols (ENABLE_EXPORTS).
//
// Packets are handed to the driver in heap buffers of exactly their length
// (null for the null-data fault), so a driver that reads beyond them is
// caught by AddressSanitizer. The records handed to the driver are
// exact-size heap blocks too.
//
// The driver library stays loaded until the process ends: a driver keeps
// process-wide objects that it never destroys, and unmapping it would only
// turn them into leaks.
//
// Threads: one host per process at a time (the client procedures and
// `CtxTraceRedir` reach it through a global); every call on one thread, the
// client's thread. Throws std::runtime_error when the library cannot be
// loaded or does not publish its table, std::logic_error on misuse.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace PlatformSim
{
    struct IcaHostOptions
    {
        std::string driverPath;
        // RTLD_GLOBAL instead of RTLD_LOCAL.
        bool globalLoad = false;
        // The number the open-channel query returns (32 or more is a fault).
        uint16_t channel = 5;
        // Non-zero: the open-channel query answers this status.
        int openStatus = 0;
        // Non-zero: the write-hook call answers this status.
        int hookStatus = 0;
        uint16_t maxWriteSize = 1400;
        // N writes are refused with c_writeRefused, the first ones once
        // refuseAfter writes have been taken.
        unsigned refuseWrites = 0;
        unsigned refuseAfter = 0;
        // Like a client whose output buffers are busy now and then: the write
        // after every N-1 taken ones is refused with c_writeRefused at its
        // first offer and taken at the next (0: off).
        unsigned lateWriteEvery = 0;
        // Each delivery first changes the VD's pPrivate to another value.
        bool wrongPrivate = false;
        // Frame faults of Feed, each on every Nth frame fed (0: off). A merge
        // holds the Nth frame and joins the next one to it; as a client hands
        // over what it has, a held frame that nothing joined before the next
        // poll goes to the driver alone then.
        unsigned dropEvery = 0;
        unsigned corruptEvery = 0;
        unsigned mergeEvery = 0;
        unsigned splitEvery = 0;
        unsigned nullDataEvery = 0;
        // Every Nth write taken from the driver goes to the peer with its
        // middle byte flipped (0: off).
        unsigned corruptOutEvery = 0;
        // The faults only at their first hit: the Nth frame or write, not
        // every Nth. Merges and late writes, which a real client makes on a
        // healthy channel, go on.
        bool faultOnce = false;
    };

    class IcaHost
    {
    public:
        using EventSink = std::function<void(const std::string& line)>;

        // The status of a write refused by the refusal fault.
        static constexpr int c_writeRefused = 5;
        // The status of a winstation call or write that broke the interface.
        static constexpr int c_badRequest = 1;

        IcaHost(IcaHostOptions options, EventSink sink);
        // Closes the driver when it is still open.
        ~IcaHost();
        IcaHost(const IcaHost&) = delete;
        IcaHost& operator=(const IcaHost&) = delete;

        // dlopen and `Load`; throws std::runtime_error on failure.
        void Load();
        // VdOpen with fresh records; the driver's status.
        int Open();
        // One packet to the receive procedure, from a buffer of exactly its size.
        int Deliver(const std::vector<uint8_t>& packet);
        // The receive procedure with null data and the given length.
        int DeliverNull(uint16_t length);
        // A frame from the wire: applies the frame faults, then delivers.
        void Feed(const std::vector<uint8_t>& frame);
        // Hands over a frame held for a merge first (see mergeEvery).
        int Poll();
        int Close();

        struct InfoResult
        {
            int status;
            uint16_t byteCount;  // the record's byte count after the call
            uint16_t size;       // the size out-parameter
            std::vector<uint8_t> buffer;
        };
        // VdInfo with a buffer of byteCount bytes, each c_infoFill beforehand.
        InfoResult Info(uint16_t byteCount);
        static constexpr uint8_t c_infoFill = 0xEE;

        // Ends the write refusals: the next write is taken.
        void ReleaseWrites() { m_refusalsLeft = 0; }

        // The packets the driver wrote, oldest first; empty afterwards.
        std::vector<std::vector<uint8_t>> TakeWrites();

        bool IsOpen() const { return m_open; }
        uint32_t VdChannelMask() const;
        uint32_t OpenChannelMask() const;
        uintptr_t VdPrivate() const;
        unsigned Errors() const { return m_errors; }

    private:
        static int WdQueryInformation(void* context, void* request, unsigned short* requestSize);
        static int WdSetInformation(void* context, void* request, unsigned short* requestSize);
        static int QueueVirtualWrite(void* wdData, unsigned short channel, void* sections,
                                     unsigned short count, unsigned short flags);
        friend void HostTrace(const std::string& text);

        int OnQueryInformation(void* request, unsigned short* requestSize);
        int OnSetInformation(void* request, unsigned short* requestSize);
        int OnQueueVirtualWrite(void* wdData, unsigned short channel, void* sections, unsigned short count,
                                unsigned short flags);
        int CallReceive(unsigned char* data, uint16_t length);
        // A frame held for a merge that nothing joined goes to the driver alone.
        void ReleaseHeld();
        void Event(const std::string& line);
        void Error(const std::string& text);
        void RequireLoaded() const;

        IcaHostOptions m_options;
        EventSink m_sink;
        void* m_library = nullptr;
        std::vector<void*> m_driverProcs;  // the published table
        std::unique_ptr<uint8_t[]> m_vd;
        std::unique_ptr<uint8_t[]> m_vdOpen;
        std::unique_ptr<uint8_t[]> m_wdLink;
        std::unique_ptr<void*[]> m_wdProcs;
        bool m_open = false;

        // From the write hook.
        void* m_vdData = nullptr;
        void* m_receiveProc = nullptr;
        // Its address is the winstation data handed to the driver.
        uint8_t m_token = 0;

        unsigned m_refusalsLeft;
        unsigned m_writesTaken = 0;
        // The write now offered was refused as a late one: it is taken.
        bool m_lateRefused = false;
        std::vector<std::vector<uint8_t>> m_writes;
        unsigned m_framesFed = 0;
        std::vector<uint8_t> m_held;  // the first half of a merge
        bool m_holding = false;
        bool m_privateChanged = false;
        unsigned m_polls = 0;
        int m_lastPoll = -1;
        unsigned m_errors = 0;
    };
}
