/*
 * Plays the client's side for a driver in a shared library: it calls the driver's procedures and
 * answers the calls the driver makes back. `Load` copies the procedure table, and `Open` hands the
 * driver a link whose procedures lead back to this object, through which it can ask for the
 * channel and install its write hook. From then on `Feed` and `Deliver` pass packets to the hook's
 * receive procedure, and the driver's own writes collect in m_writes until `TakeWrites`. Records
 * are raw byte blocks, accessed at fixed offsets with Get and Put. Steps are reported as event
 * lines, and the options inject faults along the way.
 */
#include "ica-host/IcaHost.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "ica-host/IcaRecords.h"

namespace PlatformSim
{
    namespace
    {
        using namespace IcaRecords;

        using LoadProc = int (*)(void* link);
        using VdProc = int (*)(void* vd, void* record, unsigned short* size);
        using ReceiveProc = int (*)(void* vdData, unsigned short channel, unsigned char* data, unsigned short length);

        // Compared over the whole name field, so the zero after the text has to match as well.
        constexpr char c_channelName[OpenChannel::c_nameSize] = {'Q', 'm', 'S', 'p', 'V', 'C', 'h', 0};

        // The client's library-manager table as far as a driver can see it:
        // an address the glue keeps.
        void* g_libMgrCallTable[4] = {};

        // The one live host. `CtxTraceRedir` and `QueueVirtualWrite` are called without a pointer
        // to it and find it here.
        IcaHost* g_host = nullptr;

        // The parentheses zero the block, so a field that is not set reads as 0 or null to the
        // driver.
        std::unique_ptr<uint8_t[]> Block(size_t size)
        {
            return std::unique_ptr<uint8_t[]>(new uint8_t[size]());
        }

        std::string Hex(uint32_t value)
        {
            char text[16];
            std::snprintf(text, sizeof(text), "0x%08x", value);
            return text;
        }

        // Stops at a null or at the end of the field, which need not be terminated. Bytes outside
        // printable ASCII become '?', so a bad name cannot break up an event line.
        std::string NameText(const uint8_t* name)
        {
            std::string text;
            for (size_t i = 0; i < OpenChannel::c_nameSize && name[i] != 0; ++i)
                text += name[i] >= 0x20 && name[i] < 0x7f ? char(name[i]) : '?';
            return text;
        }

        // Cut to 32 bits, the value wraps about every 49.7 days. The steady clock does not jump
        // when the system time is set.
        uint32_t NowMs()
        {
            using namespace std::chrono;
            return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
        }
    }

    // The client's trace, printf-like; exported by the executable.
    void HostTrace(const std::string& text)
    {
        // Trace text that comes while no host exists is dropped.
        if (g_host != nullptr)
            g_host->Event("trace " + text);
    }
}

// The C name and default visibility let a driver loaded with dlopen bind to this function in the
// executable. Text beyond 511 characters is cut.
extern "C" __attribute__((visibility("default"), format(printf, 3, 4))) void CtxTraceRedir(
    uint32_t traceClass, uint32_t traceEnable, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    if (format != nullptr)
        std::vsnprintf(text, sizeof(text), format, args);
    else
        text[0] = '\0';
    va_end(args);
    PlatformSim::HostTrace(std::to_string(traceClass) + " " + std::to_string(traceEnable) + " " + text);
}

namespace PlatformSim
{
    IcaHost::IcaHost(IcaHostOptions options, EventSink sink)
        : m_options(std::move(options)), m_sink(std::move(sink)), m_refusalsLeft(m_options.refuseWrites)
    {
        // The throw leaves the first host registered, because the destructor does not run for an
        // object whose constructor failed.
        if (g_host != nullptr)
            throw std::logic_error("one IcaHost at a time");
        g_host = this;
    }

    // The driver is closed while g_host is still set, so traces and writes it makes during the
    // close still arrive here.
    IcaHost::~IcaHost()
    {
        if (m_open)
            Close();
        g_host = nullptr;
    }

    void IcaHost::Event(const std::string& line)
    {
        if (m_sink)
            m_sink(line);
    }

    // Counts and reports a broken rule without throwing, so a callback can still return a status
    // to the driver.
    void IcaHost::Error(const std::string& text)
    {
        ++m_errors;
        Event("error " + text);
    }

    void IcaHost::RequireLoaded() const
    {
        if (m_library == nullptr)
            throw std::logic_error("the driver is not loaded");
    }

    // m_library is set only at the very end, so after a failure at any step `RequireLoaded` keeps
    // refusing the other calls.
    void IcaHost::Load()
    {
        if (m_library != nullptr)
            throw std::logic_error("the driver is loaded already");
        // RTLD_NOW binds every function the driver needs at once, so a missing one fails here and
        // not in the middle of a later call.
        void* library = ::dlopen(m_options.driverPath.c_str(), RTLD_NOW | (m_options.globalLoad ? RTLD_GLOBAL : RTLD_LOCAL));
        if (library == nullptr)
            throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        auto load = reinterpret_cast<LoadProc>(::dlsym(library, "Load"));
        if (load == nullptr)
            throw std::runtime_error("the driver has no Load");

        auto link = Block(DllLink::c_size);
        Put<void*>(link.get(), DllLink::c_libMgrCallTable, g_libMgrCallTable);
        const int status = load(link.get());
        const auto count = Get<uint16_t>(link.get(), DllLink::c_procedureCount);
        const auto table = Get<void**>(link.get(), DllLink::c_procedures);
        Event("load " + std::to_string(status) + " procedures " + std::to_string(count));
        if (status != 0)
            throw std::runtime_error("Load failed: " + std::to_string(status));
        // A longer table is accepted, but only the first c_driverProcCount entries are copied. The
        // copy lets the link block go when this method returns.
        if (table == nullptr || count < c_driverProcCount)
            throw std::runtime_error("the driver published no full procedure table");
        m_driverProcs.assign(table, table + c_driverProcCount);
        for (void* proc : m_driverProcs)
        {
            if (proc == nullptr)
                throw std::runtime_error("the driver's procedure table has a null entry");
        }
        m_library = library;
    }

    // Everything the driver may reach through the link must be in place before its open procedure
    // runs, since it can call back from inside that call. The link and the open record are new
    // each time; the VD block is made once.
    int IcaHost::Open()
    {
        RequireLoaded();
        if (m_open)
            throw std::logic_error("the driver is open already");
        // Entries other than the two set below stay null.
        m_wdProcs.reset(new void*[c_wdProcCount]());
        m_wdProcs[c_wdQueryInformation] = reinterpret_cast<void*>(&IcaHost::WdQueryInformation);
        m_wdProcs[c_wdSetInformation] = reinterpret_cast<void*>(&IcaHost::WdSetInformation);
        m_wdLink = Block(WdLink::c_size);
        Put<void*>(m_wdLink.get(), WdLink::c_context, this);
        Put<void**>(m_wdLink.get(), WdLink::c_procedures, m_wdProcs.get());
        Put<uint16_t>(m_wdLink.get(), WdLink::c_procedureCount, uint16_t(c_wdProcCount));
        m_vdOpen = Block(VdOpen::c_size);
        Put<void*>(m_vdOpen.get(), VdOpen::c_wdLink, m_wdLink.get());
        // The VD outlives the close: the receive procedure keeps getting it.
        if (!m_vd)
            m_vd = Block(Vd::c_size);
        // Forgets the hook of an earlier open: until the driver installs one again, `CallReceive`
        // throws instead of using the old procedure.
        m_vdData = nullptr;
        m_receiveProc = nullptr;
        m_privateChanged = false;

        unsigned short size = 0;
        const int status = reinterpret_cast<VdProc>(m_driverProcs[c_procOpen])(m_vd.get(), m_vdOpen.get(), &size);
        Event("open " + std::to_string(status) + " size " + std::to_string(size));
        Event("mask vd=" + Hex(VdChannelMask()) + " open=" + Hex(OpenChannelMask()));
        // A status other than 0 leaves the driver closed, so `Open` may be tried again and the
        // destructor does not call `Close`.
        m_open = status == 0;
        return status;
    }

    // The single way into the driver's receive procedure. It passes back the pVdData given with
    // the hook, which `OnSetInformation` has checked to be the VD block.
    int IcaHost::CallReceive(unsigned char* data, uint16_t length)
    {
        if (m_receiveProc == nullptr)
            throw std::logic_error("no write hook is installed");
        // The fault adds 1 to the private value once per open, just before the first packet;
        // `Open` rearms it.
        if (m_options.wrongPrivate && !m_privateChanged)
        {
            Put<uintptr_t>(m_vd.get(), Vd::c_private, VdPrivate() + 1);
            m_privateChanged = true;
            Event("fault wrong-private");
        }
        return reinterpret_cast<ReceiveProc>(m_receiveProc)(m_vdData, m_options.channel, data, length);
    }

    int IcaHost::Deliver(const std::vector<uint8_t>& packet)
    {
        // The receive procedure takes a 16-bit length, so 65536 would arrive as 0 without this
        // check.
        if (packet.size() > UINT16_MAX)
            throw std::length_error("a packet longer than the receive procedure takes");
        // Exactly the packet's bytes, so any read beyond them is caught.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[packet.size()]);
        std::copy(packet.begin(), packet.end(), bytes.get());
        const int status = CallReceive(bytes.get(), uint16_t(packet.size()));
        Event("deliver " + std::to_string(packet.size()) + " status " + std::to_string(status));
        return status;
    }

    // Passes a null pointer together with a length that may well be above 0.
    int IcaHost::DeliverNull(uint16_t length)
    {
        const int status = CallReceive(nullptr, length);
        Event("deliver-null " + std::to_string(length) + " status " + std::to_string(status));
        return status;
    }

    // Faults apply in a fixed order: a drop ends the frame's way, corruption changes it and lets
    // it go on, null data replaces it, and last come merge and split. One frame can thus be both
    // corrupted and split.
    void IcaHost::Feed(const std::vector<uint8_t>& frame)
    {
        const unsigned n = ++m_framesFed;
        // With an interval of 3 a fault hits frames 3, 6 and 9, or just frame 3 under faultOnce.
        // An interval of 0 turns it off.
        const bool once = m_options.faultOnce;
        // Faults may be once; merges, which a real client makes, repeat.
        auto hits = [n, once](unsigned every) { return every != 0 && (once ? n == every : n % every == 0); };
        auto repeats = [n](unsigned every) { return every != 0 && n % every == 0; };
        auto fits = [this](size_t size) {
            if (size <= UINT16_MAX)
                return true;
            Error("a frame of " + std::to_string(size) + " bytes cannot be delivered");
            return false;
        };
        // A dropped frame still counts in n, and a held frame goes on waiting for the next one.
        if (hits(m_options.dropEvery))
        {
            Event("fault drop " + std::to_string(frame.size()));
            return;
        }
        std::vector<uint8_t> packet = frame;
        if (hits(m_options.corruptEvery) && !packet.empty())
        {
            // Flipping all bits guarantees a changed byte; in a 5-byte packet it is the one at
            // index 2.
            packet[packet.size() / 2] ^= 0xFF;
            Event("fault corrupt " + std::to_string(packet.size()));
        }
        if (hits(m_options.nullDataEvery))
        {
            // No bytes to join: what is held goes first, alone.
            ReleaseHeld();
            if (fits(packet.size()))
                DeliverNull(uint16_t(packet.size()));
            return;
        }
        // A split due on a frame that a merge would hold wins: merges must
        // not hide the splits asked for.
        const bool split = hits(m_options.splitEvery);
        // Held bytes go in front, keeping the order of arrival. With mergeEvery = 2, frame 2 is
        // held and leaves with frame 3, then frame 4 is held and leaves with frame 5.
        if (m_holding)
        {
            m_held.insert(m_held.end(), packet.begin(), packet.end());
            packet.swap(m_held);
            m_held.clear();
            m_holding = false;
            Event("fault merge " + std::to_string(packet.size()));
        }
        else if (!split && repeats(m_options.mergeEvery))
        {
            m_held = std::move(packet);
            m_holding = true;
            return;
        }
        // Checked after merging, because two frames that fit alone can exceed 65535 bytes
        // together. Such a packet is counted as an error and not delivered.
        if (!fits(packet.size()))
            return;
        // A packet of 5 bytes goes as 2 and 3. One of a single byte cannot be split and is
        // delivered whole below. A merged packet is split too when its last frame is due for it.
        if (split && packet.size() >= 2)
        {
            const auto half = packet.begin() + std::ptrdiff_t(packet.size() / 2);
            Event("fault split " + std::to_string(packet.size()));
            Deliver(std::vector<uint8_t>(packet.begin(), half));
            Deliver(std::vector<uint8_t>(half, packet.end()));
            return;
        }
        Deliver(packet);
    }

    int IcaHost::Poll()
    {
        RequireLoaded();
        // A client never sits on bytes it has.
        ReleaseHeld();
        auto poll = Block(DllPoll::c_size);
        Put<uint32_t>(poll.get(), DllPoll::c_currentTime, NowMs());
        unsigned short size = 0;
        const int status = reinterpret_cast<VdProc>(m_driverProcs[c_procPoll])(m_vd.get(), poll.get(), &size);
        ++m_polls;
        // Only a change of status makes an event, with the number of the poll that saw it, so
        // steady polling does not flood the output.
        if (status != m_lastPoll)
            Event("poll " + std::to_string(status) + " at " + std::to_string(m_polls));
        m_lastPoll = status;
        return status;
    }

    // The held state is cleared before the delivery, so it is already settled when the driver's
    // code runs.
    void IcaHost::ReleaseHeld()
    {
        if (!m_holding)
            return;
        m_holding = false;
        Event("fault merge-alone " + std::to_string(m_held.size()));
        std::vector<uint8_t> held;
        held.swap(m_held);
        if (held.size() > UINT16_MAX)
            Error("a frame of " + std::to_string(held.size()) + " bytes cannot be delivered");
        else
            Deliver(held);
    }

    // The driver counts as closed whatever status it returns. The VD block and the receive
    // procedure stay, so `Deliver` can still reach the driver after a close, until the next
    // `Open`.
    int IcaHost::Close()
    {
        RequireLoaded();
        auto close = Block(DllClose::c_size);
        unsigned short size = 0;
        const int status = reinterpret_cast<VdProc>(m_driverProcs[c_procClose])(m_vd.get(), close.get(), &size);
        m_open = false;
        Event("close " + std::to_string(status));
        return status;
    }

    // The buffer is filled with a known byte first, so a caller can see which bytes the driver
    // wrote. All of it is returned, whatever count the driver leaves in the record.
    IcaHost::InfoResult IcaHost::Info(uint16_t byteCount)
    {
        RequireLoaded();
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[byteCount]);
        std::fill(buffer.get(), buffer.get() + byteCount, c_infoFill);
        auto info = Block(DllInfo::c_size);
        Put<uint8_t*>(info.get(), DllInfo::c_buffer, buffer.get());
        Put<uint16_t>(info.get(), DllInfo::c_byteCount, byteCount);
        InfoResult result{};
        result.status = reinterpret_cast<VdProc>(m_driverProcs[c_procInfo])(m_vd.get(), info.get(), &result.size);
        result.byteCount = Get<uint16_t>(info.get(), DllInfo::c_byteCount);
        result.buffer.assign(buffer.get(), buffer.get() + byteCount);
        Event("info " + std::to_string(result.status) + " bytes " + std::to_string(result.byteCount));
        return result;
    }

    // Hands over the writes in the order they were taken and leaves the list empty; m_writesTaken
    // goes on counting across calls.
    std::vector<std::vector<uint8_t>> IcaHost::TakeWrites()
    {
        return std::move(m_writes);
    }

    // Gives 0 before the first `Open`, as do the two getters below.
    uint32_t IcaHost::VdChannelMask() const
    {
        return m_vd ? Get<uint32_t>(m_vd.get(), Vd::c_channelMask) : 0;
    }

    uint32_t IcaHost::OpenChannelMask() const
    {
        return m_vdOpen ? Get<uint32_t>(m_vdOpen.get(), VdOpen::c_channelMask) : 0;
    }

    uintptr_t IcaHost::VdPrivate() const
    {
        return m_vd ? Get<uintptr_t>(m_vd.get(), Vd::c_private) : 0;
    }

    // The driver's table needs a plain function pointer, so this static function gets the object
    // back from the context that `Open` put in the link.
    int IcaHost::WdQueryInformation(void* context, void* request, unsigned short* requestSize)
    {
        return static_cast<IcaHost*>(context)->OnQueryInformation(request, requestSize);
    }

    int IcaHost::WdSetInformation(void* context, void* request, unsigned short* requestSize)
    {
        return static_cast<IcaHost*>(context)->OnSetInformation(request, requestSize);
    }

    // wdData is only the address of m_token, not a pointer to the host, so the call goes through
    // g_host and is refused when there is none.
    int IcaHost::QueueVirtualWrite(void* wdData, unsigned short channel, void* sections, unsigned short count,
                                   unsigned short flags)
    {
        return g_host != nullptr ? g_host->OnQueueVirtualWrite(wdData, channel, sections, count, flags) : c_badRequest;
    }

    // Checks the outer request before reading its fields, and those before the record they point
    // to. A malformed request counts as an error; a failure asked for in the options does not.
    int IcaHost::OnQueryInformation(void* request, unsigned short* requestSize)
    {
        if (request == nullptr || requestSize == nullptr || *requestSize != WdRequest::c_size)
        {
            Error("query: bad request");
            return c_badRequest;
        }
        const auto infoClass = Get<uint32_t>(request, WdRequest::c_class);
        const auto data = Get<uint8_t*>(request, WdRequest::c_data);
        const auto length = Get<uint16_t>(request, WdRequest::c_length);
        if (infoClass != c_classOpenChannel || data == nullptr || length != OpenChannel::c_size)
        {
            Error("query: class " + std::to_string(infoClass) + " length " + std::to_string(length));
            return c_badRequest;
        }
        const std::string name = NameText(data + OpenChannel::c_name);
        if (std::memcmp(data + OpenChannel::c_name, c_channelName, OpenChannel::c_nameSize) != 0)
        {
            Error("open-channel unknown name '" + name + "'");
            return c_badRequest;
        }
        // The chosen status goes back without a channel number being written to the record.
        if (m_options.openStatus != 0)
        {
            Event("open-channel " + name + " status " + std::to_string(m_options.openStatus));
            return m_options.openStatus;
        }
        Put<uint16_t>(data, OpenChannel::c_channel, m_options.channel);
        Event("open-channel " + name + " channel " + std::to_string(m_options.channel));
        return 0;
    }

    int IcaHost::OnSetInformation(void* request, unsigned short* requestSize)
    {
        if (request == nullptr || requestSize == nullptr || *requestSize != WdRequest::c_size)
        {
            Error("set: bad request");
            return c_badRequest;
        }
        const auto infoClass = Get<uint32_t>(request, WdRequest::c_class);
        const auto hook = Get<uint8_t*>(request, WdRequest::c_data);
        const auto length = Get<uint16_t>(request, WdRequest::c_length);
        if (infoClass != c_classWriteHook || hook == nullptr || length != WriteHook::c_size)
        {
            Error("set: class " + std::to_string(infoClass) + " length " + std::to_string(length));
            return c_badRequest;
        }
        const auto channel = Get<uint16_t>(hook, WriteHook::c_channel);
        const auto vdData = Get<void*>(hook, WriteHook::c_vdData);
        const auto proc = Get<void*>(hook, WriteHook::c_receiveProc);
        // The driver must name the channel it was given and return the VD block that `Open` passed
        // to it, since `CallReceive` later relies on both.
        if (channel != m_options.channel || proc == nullptr || vdData != m_vd.get())
        {
            Error("write-hook: channel " + std::to_string(channel) + (proc == nullptr ? ", no procedure" : "") +
                  (vdData != m_vd.get() ? ", pVdData is not the VD" : ""));
            return c_badRequest;
        }
        // Returns before the hook is stored, so m_receiveProc stays null and a delivery throws.
        if (m_options.hookStatus != 0)
        {
            Event("write-hook status " + std::to_string(m_options.hookStatus));
            return m_options.hookStatus;
        }
        m_vdData = vdData;
        m_receiveProc = proc;
        // The address serves as a handle, which `OnQueueVirtualWrite` compares on each write. Of
        // the output procedures only the queueing one is offered; the others are set to null.
        Put<void*>(hook, WriteHook::c_wdData, &m_token);
        Put<void*>(hook, WriteHook::c_outBufReserve, nullptr);
        Put<void*>(hook, WriteHook::c_outBufAppend, nullptr);
        Put<void*>(hook, WriteHook::c_outBufWrite, nullptr);
        Put<void*>(hook, WriteHook::c_appendVdHeader, nullptr);
        Put<uint16_t>(hook, WriteHook::c_maxWriteSize, m_options.maxWriteSize);
        Put<void*>(hook, WriteHook::c_queueVirtualWrite, reinterpret_cast<void*>(&IcaHost::QueueVirtualWrite));
        Event("write-hook channel " + std::to_string(channel));
        return 0;
    }

    // Checks come first, then the refusals, and only then is the write taken. A refused write
    // leaves m_writesTaken as it was, so the driver's retry stands at the same place in the count.
    int IcaHost::OnQueueVirtualWrite(void* wdData, unsigned short channel, void* sections, unsigned short count,
                                     unsigned short flags)
    {
        if (wdData != &m_token || channel != m_options.channel || sections == nullptr || count != 1 || flags != 0)
        {
            Error("write: token " + std::string(wdData == &m_token ? "ok" : "wrong") + " channel " +
                  std::to_string(channel) + " sections " + std::string(sections != nullptr ? "set" : "null") +
                  " count " + std::to_string(count) + " flags " + std::to_string(flags));
            return c_badRequest;
        }
        const auto length = Get<uint32_t>(sections, MemorySection::c_length);
        const auto bytes = Get<const uint8_t*>(sections, MemorySection::c_bytes);
        // An empty write may come with a null pointer; any other length needs bytes.
        if (length > m_options.maxWriteSize || (length != 0 && bytes == nullptr))
        {
            Error("write: length " + std::to_string(length) + (bytes == nullptr ? " from null" : ""));
            return c_badRequest;
        }
        // With refuseAfter = 2 and refuseWrites = 3, two writes are taken, the next three calls
        // are refused, and writing then goes on.
        if (m_refusalsLeft != 0 && m_writesTaken >= m_options.refuseAfter)
        {
            --m_refusalsLeft;
            Event("write " + std::to_string(length) + " refused " + std::to_string(c_writeRefused));
            return c_writeRefused;
        }
        const unsigned late = m_options.lateWriteEvery;
        // With lateWriteEvery = 3 the third write is refused once. m_lateRefused lets the retry
        // through, and the next such refusal meets the sixth write.
        if (late != 0 && !m_lateRefused && (m_writesTaken + 1) % late == 0)
        {
            m_lateRefused = true;
            Event("write " + std::to_string(length) + " later " + std::to_string(c_writeRefused));
            return c_writeRefused;
        }
        m_lateRefused = false;
        // The bytes are copied, so the driver may reuse its buffer once this returns.
        m_writes.emplace_back(bytes, bytes + length);
        ++m_writesTaken;
        Event("write " + std::to_string(length) + " status 0");
        const unsigned every = m_options.corruptOutEvery;
        const bool hit = every != 0 && (m_options.faultOnce ? m_writesTaken == every : m_writesTaken % every == 0);
        if (hit && length != 0)
        {
            // Alters only the stored copy, after the write was reported as taken, so the driver
            // sees an ordinary success.
            m_writes.back()[length / 2] ^= 0xFF;
            Event("fault corrupt-out " + std::to_string(length));
        }
        return 0;
    }
}
