/*
 * Joins the session transport to the softphone's modes and supplies the bookkeeping they share.
 * The transport reports state changes and data to SessionLink, which turns them into numbered
 * sessions and callbacks. The cause of a close takes another road: a log direction filters the
 * adapter's records, its device keeps the last cause under a mutex, and SessionLink takes it when
 * the connection ends. SendWindow is separate from both: its caller alternates Fill and Complete,
 * with Rewind after a closed session. The rest turns results into figures and summary lines.
 */
#include "softphone/SessionSide.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "QmLogV2/IFormatter.h"
#include "QmLogV2/IOutputDevice.h"
#include "QmLogV2/LogRecord.h"
#include "QmLogV2/LogRoot.h"
#include "VdiCommon/MbcAdapter.h"
#include "VdiCommon/VdiServer.h"
#include "common/SocketChannelHandle.h"

namespace PlatformSim
{
    namespace
    {
        // The key under which the direction is added to the log root and later removed, so both
        // calls must use it.
        const char c_causeDirection[] = "softphone-causes";

        class CauseFormatter : public QmLogV2::IFormatter
        {
        public:
            // Picks out the wanted records: any other gives an empty text, in which the device
            // finds no cause and so keeps what it has.
            std::wstring Format(const QmLogV2::LogRecord& record) const override
            {
                static const std::string c_node = ".MbcAdapter";
                static const std::wstring c_prefix = L"Disconnected: ";
                const std::string& path = record.Path();
                const bool fromAdapter = path.size() >= c_node.size() &&
                                         path.compare(path.size() - c_node.size(), c_node.size(), c_node) == 0;
                // rfind with position 0 can match just at the start, which makes it a prefix test
                // without a search through the whole text.
                if (!fromAdapter || record.Text().rfind(c_prefix, 0) != 0)
                    return std::wstring();
                return record.Text();
            }
            std::wstring Header() const override { return std::wstring(); }
            std::wstring Footer() const override { return std::wstring(); }
        };

        std::unique_ptr<MediaBridgeControl::IMbcTransp>
        CreateSessionSideTransport(iCore::MsgThread& thread, QmLogV2::Log& log,
                                   MediaBridgeControl::IMbcTranspEvents& events, const std::string& socketPath,
                                   std::size_t buffLen)
        {
            const VdiCommon::CreateChannelFn maker = SocketChannelMaker(socketPath, buffLen);
            // The maker is captured by value, so the function stays usable after this function's
            // locals are gone.
            auto createFn = [maker](const VdiCommon::LlEnvToCreate& ll) {
                VdiCommon::VdiServerEnv env{ll.thread, ll.log, ll.events,
                                            []() -> boost::optional<VdiCommon::VdiInfo> {
                                                return VdiCommon::VdiInfo{VdiCommon::VdiKind::Citrix, L"sim-session",
                                                                          L"sim-client"};
                                            },
                                            maker};
                return VdiCommon::CreateLowLevelTransport(env);
            };
            const VdiCommon::MbcAdapterEnv env{thread, log, true, events, createFn, boost::none, false};
            return VdiCommon::CreateTransport(env);
        }
    }

    class SessionCauses::Device : public QmLogV2::IOutputDevice
    {
    public:
        // Called by the root under its mutex on the logging thread.
        void Write(const std::wstring& text) override
        {
            static const std::wstring c_key = L"cause: ";
            const auto pos = text.find(c_key);
            if (pos == std::wstring::npos)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            // Keeps what follows the key up to the end of the text, so "Disconnected: 7, cause:
            // timeout" leaves "timeout". A newer cause replaces one not yet taken.
            m_last.assign(text.begin() + long(pos + c_key.size()), text.end());
        }

        std::string Take()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::string res;
            // Narrows to plain ASCII, with a question mark for every character from 0x80 up.
            for (wchar_t c : m_last)
                res.push_back(c < 0x80 ? char(c) : '?');
            // Cleared so that the next session cannot inherit this cause.
            m_last.clear();
            return res.empty() ? "unknown" : res;
        }

    private:
        std::mutex m_mutex;
        std::wstring m_last; // guarded by m_mutex
    };

    SessionCauses::SessionCauses(QmLogV2::LogRoot& root) : m_root(root), m_device(boost::make_shared<Device>())
    {
        const boost::shared_ptr<Device> device = m_device;
        m_root.ChangeDirections([&device](QmLogV2::LogDirections& dirs) {
            dirs.Add(QmLogV2::LogDirections::Direction(c_causeDirection, boost::make_shared<CauseFormatter>(),
                                                       device));
        });
    }

    SessionCauses::~SessionCauses()
    {
        m_root.ChangeDirections([](QmLogV2::LogDirections& dirs) { dirs.Remove(c_causeDirection); });
    }

    std::string SessionCauses::Take()
    {
        return m_device->Take();
    }

    SessionLink::SessionLink(iCore::MsgThread& thread, QmLogV2::Log& log, const std::string& socketPath,
                             std::size_t buffLen, SessionCauses& causes, const LineFn& line,
                             const SessionFn& onSession, const PayloadFn& onPayload)
        : m_causes(causes), m_line(line), m_onSession(onSession), m_onPayload(onPayload)
    {
        // Created in the body, when the callbacks and session fields are already initialised,
        // because the transport is handed this object as its listener.
        m_transport = CreateSessionSideTransport(thread, log, *this, socketPath, buffLen);
    }

    SessionLink::~SessionLink()
    {
        m_transport.reset();
    }

    void SessionLink::OnStateChanged()
    {
        // Without a transport the link counts as not connected.
        const bool connected =
            m_transport && m_transport->GetState().state == MediaBridgeControl::TranspState::Connected;
        // Only a change between connected and not connected matters; other transitions and
        // repeated reports must not open or close a session twice.
        if (connected == m_connected)
            return;
        // Set before the callbacks, so that a listener which sends from onSession(true) already
        // finds Connected() true.
        m_connected = connected;
        if (connected)
        {
            // Added before the line is written, so the size is the session's number, counted from
            // 1.
            m_sessions.emplace_back();
            m_line("session " + std::to_string(m_sessions.size()) + " up");
            m_onSession(true);
            return;
        }
        if (m_sessions.empty())
            return;
        SoftphoneSession& session = m_sessions.back();
        session.closed = true;
        // The cause must be logged before the state change is reported. One that came later would
        // leave "unknown" here and be taken for the next session.
        session.cause = m_causes.Take();
        m_line("session " + std::to_string(m_sessions.size()) + " down " + session.cause);
        m_onSession(false);
    }

    void SessionLink::OnRecvData(const Utils::ByteArray& data)
    {
        m_onPayload(data);
    }

    void SendWindow::Fill(const std::function<void(std::size_t index)>& send)
    {
        // The unsigned difference relies on m_next not being below m_expect. With a window of 3,
        // items 0 to 2 go out, and item 3 follows once item 0 is complete.
        while (m_next < m_items && m_next - m_expect < m_window)
        {
            // After a rewind m_next lies below m_highest until the repeats are done. If 0 to 2
            // were sent and 0 was answered, 1 and 2 count as resent and 3 as sent.
            if (m_next < m_highest)
                ++m_resent;
            else
                ++m_sent;
            m_highest = std::max(m_highest, m_next + 1);
            m_sentAt[m_next] = PhoneClock::now();
            // The index advances before send runs, so the window's state is already up to date
            // inside the callback.
            send(m_next++);
        }
    }

    // Needs an item still to be answered, so it must not be called once Done() is true.
    double SendWindow::Complete()
    {
        const double ms = std::chrono::duration<double, std::milli>(PhoneClock::now() - m_sentAt[m_expect]).count();
        ++m_expect;
        // An answer can come after Rewind and before the item is sent again. Moving m_next along
        // keeps the difference in Fill from wrapping and spares the repeat.
        if (m_next < m_expect)
            m_next = m_expect;
        return ms;
    }

    double Percentile(std::vector<double> values, double p)
    {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        // For four values and p 0.5 the rank is 2, the second smallest. For p 0 the rank is 0 and
        // is raised to 1 below, so the smallest is returned; p above 1 would index past the end.
        const auto rank = std::size_t(std::ceil(p * double(values.size())));
        return values[std::max<std::size_t>(rank, 1) - 1];
    }

    std::string SessionsLine(const std::vector<SoftphoneSession>& sessions)
    {
        std::string line = "sessions " + std::to_string(sessions.size());
        for (std::size_t i = 0; i < sessions.size(); ++i)
            line += (i == 0 ? ": " : ", ") + (sessions[i].closed ? sessions[i].cause : std::string("open"));
        return line;
    }

    std::string RoundTripLine(double p50Ms, double p99Ms)
    {
        char line[96];
        std::snprintf(line, sizeof(line), "round-trip p50 %.1f ms p99 %.1f ms", p50Ms, p99Ms);
        return line;
    }
}
