#include "softphone/Softphone.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "MediaBridgeControl/MbcTransport.h"
#include "QmLogV2/IFormatter.h"
#include "QmLogV2/IOutputDevice.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/LogRecord.h"
#include "QmLogV2/LogRoot.h"
#include "QmLogV2/Tag.h"
#include "SessTranspLayer/StlPacket.h"
#include "VdiCommon/MbcAdapter.h"
#include "VdiCommon/VdiServer.h"
#include "common/SocketChannelHandle.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace PlatformSim
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        constexpr std::size_t c_maxPayload = 60 * 1024;
        const char c_causeDirection[] = "softphone-causes";

        // The adapter tells its listener only the state; the cause of a closed
        // session is in its record "Disconnected: <id>, cause: <name>".
        class CauseFormatter : public QmLogV2::IFormatter
        {
        public:
            std::wstring Format(const QmLogV2::LogRecord& record) const override
            {
                static const std::string c_node = ".MbcAdapter";
                static const std::wstring c_prefix = L"Disconnected: ";
                const std::string& path = record.Path();
                const bool fromAdapter = path.size() >= c_node.size() &&
                                         path.compare(path.size() - c_node.size(), c_node.size(), c_node) == 0;
                if (!fromAdapter || record.Text().rfind(c_prefix, 0) != 0)
                    return std::wstring();
                return record.Text();
            }
            std::wstring Header() const override { return std::wstring(); }
            std::wstring Footer() const override { return std::wstring(); }
        };

        class CauseDevice : public QmLogV2::IOutputDevice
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
                m_last.assign(text.begin() + long(pos + c_key.size()), text.end());
            }

            // The last cause recorded, taken once.
            std::string Take()
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                std::string res;
                for (wchar_t c : m_last)
                    res.push_back(c < 0x80 ? char(c) : '?');
                m_last.clear();
                return res.empty() ? "unknown" : res;
            }

        private:
            std::mutex m_mutex;
            std::wstring m_last; // guarded by m_mutex
        };

        // Set by the phone's thread when the script ends; waited for by RunSoftphone.
        struct Completion
        {
            std::mutex m_mutex;
            std::condition_variable m_cv;
            bool m_done = false; // guarded by m_mutex

            void Set()
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_done = true;
                }
                m_cv.notify_all();
            }

            bool WaitUntil(Clock::time_point deadline)
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                return m_cv.wait_until(lock, deadline, [this] { return m_done; });
            }
        };

        double Percentile(std::vector<double> values, double p)
        {
            if (values.empty())
                return 0;
            std::sort(values.begin(), values.end());
            const auto rank = std::size_t(std::ceil(p * double(values.size())));
            return values[std::max<std::size_t>(rank, 1) - 1];
        }

        bool SameBytes(const Utils::ByteArray& a, const Utils::ByteArray& b)
        {
            return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
        }

        // Lives on the phone's thread: the adapter's listener and the script.
        class Phone : public iCore::MsgObject
        {
        public:
            Phone(iCore::MsgThread& thread, const SoftphoneOptions& options, QmLogV2::Log& parentLog,
                  CauseDevice& causes, const SoftphoneLineSink& sink, Completion& completion)
                : iCore::MsgObject(thread, OwnedByCreator),
                  m_options(options),
                  m_log(parentLog, "Softphone", false, QmLogV2::ChildrenDetach::Forbidden),
                  m_causes(causes),
                  m_sink(sink),
                  m_completion(completion),
                  m_sentAt(options.script.size()),
                  m_listener(*this)
            {
                m_summary.payloads = options.script.size();
                for (std::size_t i = 0; i < options.script.size(); ++i)
                    m_payloads.push_back(ScriptPayload(i, options.script[i]));

                const VdiCommon::CreateChannelFn maker = SocketChannelMaker(options.socketPath, options.buffLen);
                auto createFn = [maker](const VdiCommon::LlEnvToCreate& ll) {
                    VdiCommon::VdiServerEnv env{ll.thread, ll.log, ll.events,
                                                []() -> boost::optional<VdiCommon::VdiInfo> {
                                                    return VdiCommon::VdiInfo{VdiCommon::VdiKind::Citrix,
                                                                              L"sim-session", L"sim-client"};
                                                },
                                                maker};
                    return VdiCommon::CreateLowLevelTransport(env);
                };
                const VdiCommon::MbcAdapterEnv env{thread, m_log, true, m_listener, createFn, boost::none, false};
                m_transport = VdiCommon::CreateTransport(env);
                if (m_payloads.empty())
                    m_completion.Set();
            }

            ~Phone() override
            {
                // The adapter's events must not reach a half-destroyed phone.
                m_transport.reset();
            }

            SoftphoneSummary Summary() const
            {
                SoftphoneSummary res = m_summary;
                res.rttP50Ms = Percentile(m_rttMs, 0.50);
                res.rttP99Ms = Percentile(m_rttMs, 0.99);
                return res;
            }

        private:
            // The adapter's listener (a message object cannot be one itself:
            // both derive from IVirtualDestroy).
            class Listener : public MediaBridgeControl::IMbcTranspEvents
            {
            public:
                explicit Listener(Phone& phone) : m_phone(phone) {}
                void OnStateChanged() override { m_phone.OnStateChanged(); }
                void OnRecvData(const Utils::ByteArray& data) override { m_phone.OnRecvData(data); }

            private:
                Phone& m_phone;
            };

            void OnStateChanged()
            {
                const bool connected = m_transport &&
                                       m_transport->GetState().state == MediaBridgeControl::TranspState::Connected;
                if (connected == m_connected)
                    return;
                m_connected = connected;
                if (connected)
                {
                    m_summary.sessions.emplace_back();
                    Line("session " + std::to_string(m_summary.sessions.size()) + " up");
                    // What the last session lost goes out again, in order.
                    m_next = m_expect;
                    Pump();
                    return;
                }
                if (m_summary.sessions.empty())
                    return;
                SoftphoneSession& session = m_summary.sessions.back();
                session.closed = true;
                session.cause = m_causes.Take();
                Line("session " + std::to_string(m_summary.sessions.size()) + " down " + session.cause);
            }

            void OnRecvData(const Utils::ByteArray& data)
            {
                ++m_summary.received;
                if (m_expect >= m_payloads.size())
                {
                    ++m_summary.mismatches;
                    Line("mismatch extra got " + std::to_string(data.Size()) + " bytes");
                    return;
                }
                if (SameBytes(data, m_payloads[m_expect]))
                {
                    ++m_summary.intact;
                    m_rttMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - m_sentAt[m_expect])
                                          .count());
                }
                else
                {
                    ++m_summary.mismatches;
                    Line("mismatch " + std::to_string(m_expect) + " got " + std::to_string(data.Size()) +
                         " bytes, expected " + std::to_string(m_payloads[m_expect].Size()));
                }
                ++m_expect;
                if (m_next < m_expect)
                    m_next = m_expect;
                if (m_expect == m_payloads.size())
                {
                    m_completion.Set();
                    return;
                }
                Pump();
            }

            void Pump()
            {
                while (m_connected && m_next < m_payloads.size() && m_next - m_expect < m_options.window)
                {
                    if (m_next < m_highest)
                        ++m_summary.resent;
                    else
                        ++m_summary.sent;
                    m_highest = std::max(m_highest, m_next + 1);
                    m_sentAt[m_next] = Clock::now();
                    m_transport->SendData(m_payloads[m_next]);
                    ++m_next;
                }
            }

            void Line(const std::string& text)
            {
                m_log.Add(QmLogV2::g_info, "{}", text);
                m_sink(text);
            }

            const SoftphoneOptions m_options;
            QmLogV2::Log m_log;
            CauseDevice& m_causes;
            const SoftphoneLineSink m_sink;
            Completion& m_completion;
            std::vector<Utils::ByteArray> m_payloads;
            std::vector<Clock::time_point> m_sentAt; // the last send of each payload
            std::vector<double> m_rttMs;
            SoftphoneSummary m_summary;
            bool m_connected = false;
            std::size_t m_expect = 0;  // the payload whose echo comes next
            std::size_t m_next = 0;    // the payload to send next
            std::size_t m_highest = 0; // payloads below it were sent before
            Listener m_listener;
            std::unique_ptr<MediaBridgeControl::IMbcTransp> m_transport;
        };
    }

    std::vector<std::size_t> DefaultScript(std::size_t buffLen)
    {
        // A payload of n bytes travels as a packet of n + header bytes.
        const std::size_t header = SessTranspLayer::StlPacket::c_headerSize;
        std::vector<std::size_t> sizes{1, 100};
        for (std::size_t slices = 1; slices <= 2; ++slices)
        {
            const std::size_t edge = slices * buffLen;
            for (std::size_t packet : {edge - 1, edge, edge + 1})
            {
                if (packet > header && packet - header <= c_maxPayload)
                    sizes.push_back(packet - header);
            }
        }
        for (std::size_t size : {std::size_t(10000), std::size_t(30000), c_maxPayload})
            sizes.push_back(size);
        return sizes;
    }

    Utils::ByteArray ScriptPayload(std::size_t index, std::size_t size)
    {
        Utils::ByteArray bytes(size, 0);
        std::uint8_t* p = bytes.Data();
        for (std::size_t i = 0; i < size; ++i)
            p[i] = std::uint8_t(index * 131 + i * 7 + (i >> 8));
        return bytes;
    }

    bool SoftphoneSummary::Passed() const
    {
        return !timedOut && mismatches == 0 && intact == payloads && received == payloads;
    }

    std::vector<std::string> SoftphoneSummary::Lines() const
    {
        std::vector<std::string> lines;
        lines.push_back("payloads " + std::to_string(payloads) + " sent " + std::to_string(sent) + " resent " +
                        std::to_string(resent) + " received " + std::to_string(received) + " intact " +
                        std::to_string(intact) + " mismatches " + std::to_string(mismatches));
        std::string sessionText = "sessions " + std::to_string(sessions.size());
        for (std::size_t i = 0; i < sessions.size(); ++i)
            sessionText += (i == 0 ? ": " : ", ") + (sessions[i].closed ? sessions[i].cause : std::string("open"));
        lines.push_back(sessionText);
        char rtt[96];
        std::snprintf(rtt, sizeof(rtt), "round-trip p50 %.1f ms p99 %.1f ms", rttP50Ms, rttP99Ms);
        lines.emplace_back(rtt);
        if (Passed())
            lines.emplace_back("result pass");
        else
            lines.push_back(std::string("result fail ") + (timedOut ? "timeout" : "payloads"));
        return lines;
    }

    SoftphoneSummary RunSoftphone(const SoftphoneOptions& options, QmLogV2::Log& log,
                                  const SoftphoneLineSink& lineSink)
    {
        const auto deadline = Clock::now() + options.timeout;
        QmLogV2::LogRoot& root = log.GetImpl().Root();
        const auto causes = boost::make_shared<CauseDevice>();
        root.ChangeDirections([&causes](QmLogV2::LogDirections& dirs) {
            dirs.Add(QmLogV2::LogDirections::Direction(c_causeDirection, boost::make_shared<CauseFormatter>(),
                                                       causes));
        });

        Completion completion;
        SoftphoneSummary summary;
        {
            std::unique_ptr<iCore::MsgThread> thread(
                new iCore::MsgThread("Softphone", Platform::Thread::NormalPriority, true, 0));
            std::unique_ptr<Phone> phone;
            iCore::MsgThreadFnBlocked(*thread, [&]() {
                phone = std::make_unique<Phone>(*thread, options, log, *causes, lineSink, completion);
            });
            summary.timedOut = !completion.WaitUntil(deadline);
            iCore::MsgThreadFnBlocked(*thread, [&]() {
                const bool timedOut = summary.timedOut;
                summary = phone->Summary();
                summary.timedOut = timedOut;
                phone.reset();
            });
        }
        root.ChangeDirections([](QmLogV2::LogDirections& dirs) { dirs.Remove(c_causeDirection); });
        return summary;
    }
}
