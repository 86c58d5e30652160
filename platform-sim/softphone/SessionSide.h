#pragma once

// What the softphone's session modes share: the session side's link over
// sim-ica-host's socket with the causes of closed sessions, the window of
// items in flight, the end of a run and its round-trip figures.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "MediaBridgeControl/MbcTransport.h"
#include "Utils/Memory/ByteArray.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "softphone/Softphone.h"

namespace QmLogV2
{
    class Log;
    class LogRoot;
}

namespace PlatformSim
{
    using PhoneClock = std::chrono::steady_clock;

    // The adapter tells its listener only the state; the cause of a closed
    // session is in its record "Disconnected: <id>, cause: <name>". While it
    // lives, a direction of the log root catches those records.
    class SessionCauses
    {
    public:
        explicit SessionCauses(QmLogV2::LogRoot& root);
        ~SessionCauses();

        SessionCauses(const SessionCauses&) = delete;
        SessionCauses& operator=(const SessionCauses&) = delete;

        // The last cause recorded, taken once; "unknown" when there is none.
        // Any thread.
        std::string Take();

        class Device;

    private:
        QmLogV2::LogRoot& m_root;
        const boost::shared_ptr<Device> m_device;
    };

    // The session side's link for one run: the session-transport adapter in
    // server mode, without auto-reconnect, over the server-side channel
    // transport that polls the UNIX socket at socketPath (a channel of
    // buffLen bytes). It numbers the sessions, writes "session N up" and
    // "session N down CAUSE" through line, calls onSession with true when a
    // session opens and with false when it closes, and onPayload with every
    // payload received. A session's payloads come after its onSession(true)
    // and before its onSession(false); those of a session that closed before
    // it was reported open are not handed over.
    //
    // Threads: made, called and destroyed on the owner's message thread;
    // the callbacks run there, never before the constructor has returned.
    class SessionLink : private MediaBridgeControl::IMbcTranspEvents
    {
    public:
        using LineFn = std::function<void(const std::string& text)>;
        using SessionFn = std::function<void(bool up)>;
        using PayloadFn = std::function<void(const Utils::ByteArray& payload)>;

        SessionLink(iCore::MsgThread& thread, QmLogV2::Log& log, const std::string& socketPath, std::size_t buffLen,
                    SessionCauses& causes, const LineFn& line, const SessionFn& onSession,
                    const PayloadFn& onPayload);
        // Ends the transport first: no callback runs from then on.
        ~SessionLink() override;

        SessionLink(const SessionLink&) = delete;
        SessionLink& operator=(const SessionLink&) = delete;

        bool Connected() const { return m_connected; }
        // Dropped by the adapter (with a warning) while no session is open.
        void Send(const Utils::ByteArray& payload) { m_transport->SendData(payload); }
        const std::vector<SoftphoneSession>& Sessions() const { return m_sessions; }

    private:
        void OnStateChanged() override;
        void OnRecvData(const Utils::ByteArray& data) override;

        SessionCauses& m_causes;
        const LineFn m_line;
        const SessionFn m_onSession;
        const PayloadFn m_onPayload;
        std::vector<SoftphoneSession> m_sessions;
        bool m_connected = false;
        std::unique_ptr<MediaBridgeControl::IMbcTransp> m_transport;
    };

    // The items of a run in order, at most `window` of them in flight (sent,
    // their answer not back yet); answers come in order. When a session
    // closes, Rewind has the items in flight sent again, in order.
    class SendWindow
    {
    public:
        SendWindow(std::size_t items, unsigned window) : m_items(items), m_window(window), m_sentAt(items) {}

        // Calls send with the index of each item the window has room for.
        void Fill(const std::function<void(std::size_t index)>& send);
        void Rewind() { m_next = m_expect; }
        bool InFlight() const { return m_expect < m_next; }
        bool Done() const { return m_expect >= m_items; }
        // The item whose answer comes next.
        std::size_t Oldest() const { return m_expect; }
        // The oldest item's answer came: the milliseconds since its last send.
        double Complete();
        std::size_t Sent() const { return m_sent; }     // items sent at least once
        std::size_t Resent() const { return m_resent; } // sends repeated in a later session

    private:
        const std::size_t m_items;
        const unsigned m_window;
        std::vector<PhoneClock::time_point> m_sentAt; // the last send of each item
        std::size_t m_expect = 0;  // the item whose answer comes next
        std::size_t m_next = 0;    // the item to send next
        std::size_t m_highest = 0; // items below it were sent before
        std::size_t m_sent = 0;
        std::size_t m_resent = 0;
    };

    // Set by the phone's thread when a run ends; waited for by the caller.
    class RunCompletion
    {
    public:
        void Set()
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_done = true;
            }
            m_cv.notify_all();
        }

        // False when the deadline came first.
        bool WaitUntil(PhoneClock::time_point deadline)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_cv.wait_until(lock, deadline, [this] { return m_done; });
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_cv;
        bool m_done = false; // guarded by m_mutex
    };

    // Runs one phone mode on a message thread "Softphone" of its own:
    // make(thread, completion) builds it there; started(thread, *phone) then
    // runs on the caller's thread; once the phone has set the completion, or
    // at the deadline, its Summary() is taken there (timedOut set when the
    // deadline came first) and it is destroyed there. Blocks its caller.
    template <class TSummary, class TMake, class TStarted>
    TSummary RunOnPhoneThread(PhoneClock::time_point deadline, const TMake& make, const TStarted& started)
    {
        RunCompletion completion;
        TSummary summary;
        iCore::MsgThread thread("Softphone", Platform::Thread::NormalPriority, true, 0);
        decltype(make(thread, completion)) phone;
        iCore::MsgThreadFnBlocked(thread, [&]() { phone = make(thread, completion); });
        started(thread, *phone);
        const bool timedOut = !completion.WaitUntil(deadline);
        iCore::MsgThreadFnBlocked(thread, [&]() {
            summary = phone->Summary();
            summary.timedOut = timedOut;
            phone.reset();
        });
        return summary;
    }

    template <class TSummary, class TMake>
    TSummary RunOnPhoneThread(PhoneClock::time_point deadline, const TMake& make)
    {
        return RunOnPhoneThread<TSummary>(deadline, make, [](iCore::MsgThread&, auto&) {});
    }

    // The nearest-rank percentile p (0 to 1) of values; 0 for none.
    double Percentile(std::vector<double> values, double p);

    // The summaries' lines that the modes share:
    //   sessions N: CAUSE|open, ...     ("sessions 0" without any)
    std::string SessionsLine(const std::vector<SoftphoneSession>& sessions);
    //   round-trip p50 X ms p99 Y ms    (one decimal)
    std::string RoundTripLine(double p50Ms, double p99Ms);
}
