// sim-ica-host: the stand-in ICA client as a program. See Usage().

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Args.h"
#include "common/FrameSocket.h"
#include "ica-host/IcaHost.h"

namespace
{
    // Drives one driver library through IcaHost in a timed loop and carries frames between it and
    // a socket peer, all on one thread. Parse fills Arguments; Run listens, loads and opens the
    // driver, then leaves the work to Loop. Peer frames travel from Exchange to IcaHost::Feed, and
    // the driver's writes come back through TakeWrites into a queue that SendWrites empties
    // towards the peer. Signals only set g_stop, which the loops test, so the driver is closed in
    // the same place however a run is ended. Line prints the loop's own lines and is also the
    // host's event sink, so both appear in the order they happened.
    const char c_usage[] =
        "Usage: sim-ica-host --driver LIB --socket PATH [options]\n"
        "Loads the virtual driver LIB as the ICA client does, opens it and listens\n"
        "on the UNIX socket PATH for one peer at a time. Each frame from the peer\n"
        "goes through the driver's receive procedure as soon as it arrives; every\n"
        "PERIOD ms the client loop polls the driver, and the driver's writes go\n"
        "back to the peer as frames (32-bit big-endian length, then the bytes). At\n"
        "end of file on the standard input the driver is closed and the program\n"
        "ends; a line \"release\" there ends the write refusals at once, a line\n"
        "\"deliver\" the holding of frames (--hold-frames).\n"
        "\n"
        "Options:\n"
        "  --global               load with RTLD_GLOBAL (default RTLD_LOCAL)\n"
        "  --period MS            loop period: 1, 10 or 50 (default 10)\n"
        "  --channel N            channel number the open query returns (default 5)\n"
        "  --open-status S        answer the open-channel query with status S\n"
        "  --hook-status S        answer the write-hook call with status S\n"
        "  --max-write N          maximum write size given to the driver (default 1400)\n"
        "  --refuse-writes N      refuse N writes with status 5, from the first on\n"
        "  --refuse-after N       ... or from the first after N writes were taken\n"
        "  --late-writes N        answer a write from a later poll, as a client whose\n"
        "                         output buffers are busy now and then: the write after\n"
        "                         every N-1 taken ones is refused with status 5 at its\n"
        "                         first offer and taken at the next\n"
        "  --wrong-private        change the VD's pPrivate before delivering\n"
        "  --drop N, --corrupt N, --merge N, --split N, --null-data N\n"
        "                         drop, corrupt (flip the middle byte), merge with the\n"
        "                         next, split in halves, or deliver as null data every\n"
        "                         Nth frame; a frame held for a merge goes alone at\n"
        "                         the next poll when no frame came to join it\n"
        "  --corrupt-out N        every Nth write taken from the driver goes to the peer\n"
        "                         with its middle byte flipped\n"
        "  --once                 --drop, --corrupt, --split and --null-data hit the\n"
        "                         Nth frame only, --corrupt-out the Nth write; merges\n"
        "                         and late writes, which a real client makes, go on\n"
        "  --deliver-after-close  after the close, keep delivering arriving frames\n"
        "                         until the peer disconnects\n"
        "  --deliver-at-poll      deliver frames only right before each poll: all\n"
        "                         that arrived since the last one, back to back\n"
        "  --hold-frames          hold the frames from the peer until a line \"deliver\"\n"
        "                         on the standard input, then deliver them back to\n"
        "                         back at once, and later ones as they come: clients\n"
        "                         started together hand their drivers a frame at the\n"
        "                         same moment\n"
        "\n"
        "Output: one line per event on the standard output:\n"
        "  load S procedures N             Load's status and table size\n"
        "  open-channel NAME channel C     the open query (or: status S when refused)\n"
        "  write-hook channel C            the write hook (or: status S when refused)\n"
        "  open S size Z                   VdOpen's status and size out-parameter\n"
        "  mask vd=0xM open=0xM            channel masks of the VD and the open record\n"
        "  ready                           listening and open; the peer may connect\n"
        "  connected | disconnected        the peer\n"
        "  held L                          a frame of L bytes from the peer, held (--hold-frames)\n"
        "  deliver L status S              a packet of L bytes through the receive procedure\n"
        "  deliver-null L status S         null data with length L\n"
        "  fault KIND ...                  a frame fault applied (merge-alone: a frame\n"
        "                                  held for a merge went alone)\n"
        "  poll S at N                     poll N answered S (only when it differs from\n"
        "                                  the previous poll's status)\n"
        "  write L status 0 | write L refused 5 | write L later 5\n"
        "  trace CLASS ENABLE TEXT         the driver's CtxTraceRedir\n"
        "  close S                         VdClose's status\n"
        "  error TEXT                      the driver broke the interface\n"
        "  peak-memory K kB                the program's peak resident memory (VmHWM)\n"
        "  exit CODE                       0; 1 when loading or opening failed; 2 after errors\n";

    // A handler may interrupt the program anywhere, so the flag has the one plain type that the
    // language lets a handler write and normal code read.
    volatile sig_atomic_t g_stop = 0;

    void OnSignal(int)
    {
        // Closing the driver or printing here would not be async-signal-safe. A pending ppoll ends
        // with EINTR and its loop then sees the flag; a signal that lands just before ppoll is
        // noticed at the latest when the tick comes.
        g_stop = 1;
    }

    // This program's own peak resident memory, as the kernel counts it since
    // the exec; -1 when unknown. A parent's rusage of it would not do: a
    // child started by posix_spawn shares its parent's memory until the exec,
    // and its maxrss counts the parent's peak too.
    long PeakResidentKb()
    {
        std::FILE* status = std::fopen("/proc/self/status", "r");
        if (status == nullptr)
            return -1;
        long kb = -1;
        char line[256];
        while (std::fgets(line, sizeof(line), status) != nullptr)
        {
            // sscanf returns 1 only for the line that begins with the literal text; on others it
            // stops at the mismatch and leaves kb at -1. The blank in the format matches any run
            // of spaces or tabs, so "VmHWM:    5120 kB" gives 5120.
            if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1)
                break;
        }
        std::fclose(status);
        return kb;
    }

    // Under the stream's lock: a driver in this process may write report lines
    // of its own from its threads, and none may land inside one of ours.
    void Line(const std::string& text)
    {
        ::flockfile(stdout);
        // The stream lock is recursive, so these calls, which take it themselves, do not block on
        // it.
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        // Into a pipe, stdout is fully buffered; without the flush a reader waiting for "ready" or
        // a status line would not see it in time.
        std::fflush(stdout);
        ::funlockfile(stdout);
    }

    // The host member goes to IcaHost, the others steer Run and Loop. Loop keeps a reference to
    // this object, so it must outlive the loop.
    struct Arguments
    {
        PlatformSim::IcaHostOptions host;
        std::string socketPath;
        // Must not be 0: the tick would then stand still and the loop would spin without waiting.
        // Parse admits 1, 10 and 50.
        unsigned periodMs = 10;
        bool deliverAfterClose = false;
        bool deliverAtPoll = false;
        bool holdFrames = false;
    };

    // Throws on an unknown option, a bad value or a missing required one; main answers with the
    // message and the usage text and exits with 1.
    Arguments Parse(int argc, char** argv)
    {
        Arguments args;
        // Numbers also in hexadecimal and octal; a bad one is named alone.
        PlatformSim::ArgReader reader(argc, argv, c_usage, PlatformSim::NumberSyntax{0, ""});
        while (reader.Next())
        {
            const std::string& name = reader.Name();
            if (name == "--driver")
                args.host.driverPath = reader.Value();
            else if (name == "--socket")
                args.socketPath = reader.Value();
            else if (name == "--global")
                args.host.globalLoad = true;
            else if (name == "--period")
            {
                args.periodMs = unsigned(reader.Number(0, 50));
                // The bounds alone would let through a value such as 20, so the three permitted
                // periods are compared one by one.
                if (args.periodMs != 1 && args.periodMs != 10 && args.periodMs != 50)
                    throw std::invalid_argument("--period takes 1, 10 or 50");
            }
            else if (name == "--channel")
                args.host.channel = uint16_t(reader.Number(0, UINT16_MAX));
            else if (name == "--open-status")
                args.host.openStatus = int(reader.Number(0, INT32_MAX));
            else if (name == "--hook-status")
                args.host.hookStatus = int(reader.Number(0, INT32_MAX));
            else if (name == "--max-write")
                args.host.maxWriteSize = uint16_t(reader.Number(0, UINT16_MAX));
            else if (name == "--refuse-writes")
                args.host.refuseWrites = unsigned(reader.Number(0, UINT32_MAX));
            else if (name == "--refuse-after")
                args.host.refuseAfter = unsigned(reader.Number(0, UINT32_MAX));
            else if (name == "--late-writes")
                args.host.lateWriteEvery = unsigned(reader.Number(0, UINT32_MAX));
            else if (name == "--once")
                args.host.faultOnce = true;
            else if (name == "--wrong-private")
                args.host.wrongPrivate = true;
            else if (name == "--drop")
                args.host.dropEvery = unsigned(reader.Number(0, UINT32_MAX));
            else if (name == "--corrupt")
                args.host.corruptEvery = unsigned(reader.Number(0, UINT32_MAX));
            else if (name == "--merge")
                args.host.mergeEvery = unsigned(reader.Number(0, UINT32_MAX));
            else if (name == "--split")
                args.host.splitEvery = unsigned(reader.Number(0, UINT32_MAX));
            else if (name == "--corrupt-out")
                args.host.corruptOutEvery = unsigned(reader.Number(0, UINT32_MAX));
            else if (name == "--null-data")
                args.host.nullDataEvery = unsigned(reader.Number(0, UINT32_MAX));
            else if (name == "--deliver-after-close")
                args.deliverAfterClose = true;
            else if (name == "--deliver-at-poll")
                args.deliverAtPoll = true;
            else if (name == "--hold-frames")
                args.holdFrames = true;
            else
                throw std::invalid_argument("unknown option " + name);
        }
        // Emptiness is the test, so an option given with an empty value counts as missing too.
        if (args.host.driverPath.empty() || args.socketPath.empty())
            throw std::invalid_argument("--driver and --socket are required");
        return args;
    }

    // A test, not a wait: the timeout of 0 makes poll return at once.
    bool Readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        // A pipe whose writer has gone may report POLLHUP without POLLIN. It has to count as
        // readable, because only the read that follows finds the end of file.
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }

    // True once the standard input has reached its end. A line "release"
    // ends the write refusals at once, a line "deliver" calls deliver; other
    // input is ignored.
    bool InputEnded(PlatformSim::IcaHost& host, const std::function<void()>& deliver)
    {
        // Keeps an unfinished line between calls: "rel" from one read and "ease\n" from a later
        // one still make "release".
        static std::string line;
        while (Readable(STDIN_FILENO))
        {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
            // A lasting read error counts as the end, so the driver is closed instead of the loop
            // running on without input. Text after the last newline is dropped.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return true;
            // Only EINTR and EAGAIN get here; the input is tried again on a later call.
            if (n < 0)
                return false;
            for (ssize_t i = 0; i < n; ++i)
            {
                if (buffer[i] != '\n')
                {
                    line.push_back(buffer[i]);
                    continue;
                }
                // The comparison is exact, so "release " with a trailing blank is ignored like
                // other unknown input.
                if (line == "release")
                    host.ReleaseWrites();
                else if (line == "deliver")
                    deliver();
                line.clear();
            }
        }
        return false;
    }

    // Moves the tick on from its old value, not from the present time, so work done in a turn does
    // not add up to drift. After a stall of several periods the ticks already lie in the past, and
    // the loop polls without waiting until it has caught up.
    void AdvanceTick(timespec& tick, unsigned periodMs)
    {
        tick.tv_nsec += long(periodMs) * 1000000L;
        // Carries whole seconds over: 995000000 ns plus a 10 ms period is 1005000000, which
        // becomes 5000000 ns and one second more.
        while (tick.tv_nsec >= 1000000000L)
        {
            tick.tv_nsec -= 1000000000L;
            ++tick.tv_sec;
        }
    }

    // The time from now until tick; false once it has come.
    bool TimeLeft(const timespec& tick, timespec& left)
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative and the seconds make up for it: for a tick at
        // 8.005 s and now at 7.998 s, 1000000000 + (5000000 - 998000000) leaves 7000000 ns.
        const long long ns =
            static_cast<long long>(tick.tv_sec - now.tv_sec) * 1000000000LL + (tick.tv_nsec - now.tv_nsec);
        if (ns <= 0)
            return false;
        // ns is positive here, so both parts fall in the range ppoll accepts; a negative tv_nsec
        // would make it fail.
        left.tv_sec = time_t(ns / 1000000000LL);
        left.tv_nsec = long(ns % 1000000000LL);
        return true;
    }

    // Holds references to the arguments and the host and borrows the listening socket, so all
    // three must outlive it; the peer connection is its own.
    class Loop
    {
    public:
        Loop(const Arguments& args, PlatformSim::IcaHost& host, int listenFd)
            : m_args(args), m_host(host), m_listenFd(listenFd), m_holding(args.holdFrames)
        {
        }

        // Runs the client loop until the input ends (or a signal), then closes.
        void Run()
        {
            // The first tick is the present time, so the first poll comes without a wait.
            timespec tick{};
            ::clock_gettime(CLOCK_MONOTONIC, &tick);
            while (g_stop == 0 && !InputHasEnded())
            {
                // Order matters: frames that have arrived reach the driver before its poll, and
                // what it writes in answer to either goes out in the same turn. With
                // --deliver-at-poll this is the only call that accepts a peer or reads its frames
                // before the close.
                Exchange();
                m_host.Poll();
                SendWrites();
                AdvanceTick(tick, m_args.periodMs);
                // When the input ends during the wait this returns early, and the loop condition
                // stops the run without another poll.
                WaitForTick(tick, true);
            }
            m_host.Close();
            if (!m_args.deliverAfterClose)
                return;
            // The client has not taken the write hook back: what still arrives
            // is delivered to a closed driver.
            while (g_stop == 0 && !(m_seenPeer && !m_peer))
            {
                Exchange();
                AdvanceTick(tick, m_args.periodMs);
                // Input that has ended stays readable, so watching it here would end every wait at
                // once and make the loop spin. The loop goes on until a peer has been seen and has
                // left, or a signal comes; after a stop by signal it is not entered.
                WaitForTick(tick, false);
            }
        }

    private:
        bool InputHasEnded()
        {
            // The result sticks: once the end was seen, the input is not read again.
            m_inputEnded = m_inputEnded || InputEnded(m_host, [this]() { DeliverHeld(); });
            return m_inputEnded;
        }

        // Called from InputEnded for a line "deliver". Held frames are fed in order of arrival,
        // before Exchange reads any later one; a second "deliver" finds the list empty and does
        // nothing.
        void DeliverHeld()
        {
            m_holding = false;
            for (const auto& frame : m_held)
                m_host.Feed(frame);
            m_held.clear();
        }

        // Sleeps until tick, but a frame from the peer is delivered the moment
        // it arrives, as the client's network thread hands data over, not at
        // the next poll (unless --deliver-at-poll); a new peer is taken and
        // the input read meanwhile too. Returns early only at the end of the
        // input or on a signal.
        void WaitForTick(const timespec& tick, bool watchInput)
        {
            const bool watchPeer = !m_args.deliverAtPoll;
            timespec left{};
            // The time left is worked out anew each turn, so waking for a frame or a command
            // neither shortens nor prolongs the period.
            while (g_stop == 0 && TimeLeft(tick, left))
            {
                // Built anew each turn because Exchange may gain or lose the peer. While one is
                // connected the listening socket is not watched, so a second peer stays in the
                // backlog.
                pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {m_peer ? m_peer->Fd() : m_listenFd, POLLIN, 0}};
                // Selects the entries to watch: both give a start at fds[0] and a count of 2,
                // input alone fds[0] and 1, peer alone fds[1] and 1. With neither the count is 0
                // and ppoll merely sleeps. An entry left out keeps revents at 0, which the tests
                // below rely on.
                pollfd* first = watchInput ? &fds[0] : &fds[1];
                const nfds_t count = nfds_t(watchInput) + nfds_t(watchPeer);
                // Zero is the timeout and a negative result usually a signal; the loop condition
                // sorts out both.
                if (::ppoll(first, count, &left, nullptr) <= 0)
                    continue;
                if (watchInput && fds[0].revents != 0 && InputHasEnded())
                    return;
                // Only delivers. What the driver writes in answer waits for SendWrites after the
                // next poll.
                if (watchPeer && fds[1].revents != 0)
                    Exchange();
            }
        }

        void Exchange()
        {
            // Tested first because accepting with nobody waiting could block the loop and with it
            // the polls.
            if (!m_peer && Readable(m_listenFd))
            {
                m_peer.reset(new PlatformSim::FrameSocket(PlatformSim::AcceptUnix(m_listenFd)));
                m_seenPeer = true;
                Line("connected");
            }
            if (!m_peer)
                return;
            std::vector<uint8_t> frame;
            // Reads until the socket has no further whole frame, so several that arrived together
            // are handled back to back.
            for (;;)
            {
                const auto status = m_peer->TryRead(frame);
                if (status == PlatformSim::FrameSocket::ReadStatus::Frame)
                {
                    if (m_holding)
                    {
                        Line("held " + std::to_string(frame.size()));
                        m_held.push_back(std::move(frame));
                        // A moved-from vector has an unspecified content; clearing it gives the
                        // next read a known empty one.
                        frame.clear();
                    }
                    else
                        m_host.Feed(frame);
                    continue;
                }
                if (status == PlatformSim::FrameSocket::ReadStatus::Closed)
                {
                    // m_seenPeer stays set, which is what lets the loop after the close finish.
                    // Before that, a later Exchange can take a new peer.
                    m_peer.reset();
                    Line("disconnected");
                }
                break;
            }
        }

        // Sends as much as the peer takes without blocking; the rest waits for a later turn.
        void SendWrites()
        {
            // Taken from the host even without a peer, so writes made before one connects queue up
            // in order and are sent to it then.
            for (auto& write : m_host.TakeWrites())
                m_pending.push_back(std::move(write));
            while (m_peer && !m_pending.empty())
            {
                const auto& frame = m_pending.front();
                const auto status = m_peer->TryWrite(frame.data(), frame.size());
                // The frame leaves the queue only after it was accepted, so a full socket delays
                // it but neither loses nor reorders it.
                if (status == PlatformSim::FrameSocket::WriteStatus::WouldBlock)
                    break;
                if (status == PlatformSim::FrameSocket::WriteStatus::Closed)
                {
                    m_peer.reset();
                    Line("disconnected");
                    break;
                }
                m_pending.pop_front();
            }
            // The loop above may just have dropped the peer.
            if (m_peer)
                m_peer->Flush();
        }

        const Arguments& m_args;
        PlatformSim::IcaHost& m_host;
        // Closed by Run, not here.
        int m_listenFd;
        std::unique_ptr<PlatformSim::FrameSocket> m_peer;
        bool m_seenPeer = false;
        bool m_inputEnded = false;
        bool m_holding;
        // Filled by Exchange and emptied by DeliverHeld, in order of arrival.
        std::vector<std::vector<uint8_t>> m_held; // while m_holding
        // Written by the driver, not yet taken by the peer.
        std::deque<std::vector<uint8_t>> m_pending;
    };

    // Returns the exit code; failures to load are thrown and turned into one by main.
    int Run(const Arguments& args)
    {
        const int listenFd = PlatformSim::ListenUnix(args.socketPath);
        PlatformSim::IcaHost host(args.host, &Line);
        host.Load();
        if (host.Open() != 0)
        {
            ::close(listenFd);
            ::unlink(args.socketPath.c_str());
            return 1;
        }
        Line("ready");
        // The Loop is a temporary, so its peer connection is closed at the end of this statement,
        // before the listening socket and the host go.
        Loop(args, host, listenFd).Run();
        ::close(listenFd);
        ::unlink(args.socketPath.c_str());
        // Errors are counted over the whole run, so a driver that broke the interface once gives 2
        // even though the run ended normally.
        return host.Errors() == 0 ? 0 : 2;
    }
}

int main(int argc, char** argv)
{
    Arguments args;
    try
    {
        args = Parse(argc, argv);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "sim-ica-host: %s\n\n%s", e.what(), c_usage);
        return 1;
    }
    // Installed before the driver is loaded: a signal during loading stays noted in g_stop, and
    // the loop then closes the driver without a poll. SIGPIPE is ignored so that writing to a peer
    // that has gone yields an error instead of ending the process.
    struct sigaction action = {};
    action.sa_handler = &OnSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int code;
    try
    {
        code = Run(args);
    }
    catch (const std::exception& e)
    {
        // Thrown errors join the event lines on stdout, where a test reads them, unlike argument
        // errors, which go to stderr without an "exit" line.
        Line(std::string("error ") + e.what());
        code = 1;
    }
    // Read after Run has returned, so the peak covers loading, the loop and the close.
    Line("peak-memory " + std::to_string(PeakResidentKb()) + " kB");
    Line("exit " + std::to_string(code));
    return code;
}
