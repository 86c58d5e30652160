/*
 * Plays a list of payload sizes over a session link and checks that the echoes come back byte for
 * byte. RunSoftphone has a Phone made on a message thread; the Phone builds its payloads, and the
 * link's up callback starts the sending. From then on an arriving echo is matched with the oldest
 * payload in flight and makes room for the next send. Once the window has no payload left to
 * answer, the phone sets the completion, and the counters it gathered become the summary.
 */
#include "softphone/Softphone.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "QmLogV2/Log.h"
#include "QmLogV2/LogRoot.h"
#include "QmLogV2/Tag.h"
#include "SessTranspLayer/StlPacket.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "softphone/SessionSide.h"

namespace PlatformSim
{
    namespace
    {
        // 61440 bytes. DefaultScript takes it both as its last size and as the upper bound for the
        // sizes around the slice edges.
        constexpr std::size_t c_maxPayload = 60 * 1024;

        // Equal sizes are established first, so memcmp never reads past the shorter array. Two
        // empty arrays count as equal without calling memcmp, which requires valid pointers even
        // for a length of zero.
        bool SameBytes(const Utils::ByteArray& a, const Utils::ByteArray& b)
        {
            return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
        }

        // Lives on the phone's thread: the script over the session link.
        class Phone : public iCore::MsgObject
        {
        public:
            Phone(iCore::MsgThread& thread, const SoftphoneOptions& options, QmLogV2::Log& parentLog,
                  SessionCauses& causes, const SoftphoneLineSink& sink, RunCompletion& completion)
                : iCore::MsgObject(thread, OwnedByCreator),
                  m_log(parentLog, "Softphone", false, QmLogV2::ChildrenDetach::Forbidden),
                  m_sink(sink),
                  m_completion(completion),
                  m_window(options.script.size(), options.window)
            {
                m_summary.payloads = options.script.size();
                // The payloads are built once and kept for the whole run, because an index from
                // the window is used for the first send, for a repeat and for comparing the echo.
                for (std::size_t i = 0; i < options.script.size(); ++i)
                    m_payloads.push_back(ScriptPayload(i, options.script[i]));
                // Made after the payloads are filled in, since the callbacks given to the link
                // read m_payloads and m_window.
                m_link = std::make_unique<SessionLink>(
                    thread, m_log, options.socketPath, options.buffLen, causes,
                    [this](const std::string& text) { Line(text); },
                    [this](bool up) {
                        // A close needs no action here: the unanswered payloads wait until the
                        // link comes up again.
                        if (!up)
                            return;
                        // What the last session lost goes out again, in order.
                        m_window.Rewind();
                        // In the first session this sends the first payloads; in a later one
                        // Rewind has to come first, so that the repeated payloads precede new
                        // ones.
                        Pump();
                    },
                    [this](const Utils::ByteArray& payload) { OnPayload(payload); });
                // An empty script gets no echo, so OnPayload would never set the completion.
                if (m_payloads.empty())
                    m_completion.Set();
            }

            SoftphoneSummary Summary() const
            {
                // The phone's own counters are copied, then the values kept by the window and the
                // link are added. timedOut keeps its default here, because the phone does not
                // watch the deadline.
                SoftphoneSummary res = m_summary;
                res.sent = m_window.Sent();
                res.resent = m_window.Resent();
                res.sessions = m_link->Sessions();
                res.rttP50Ms = Percentile(m_rttMs, 0.50);
                res.rttP99Ms = Percentile(m_rttMs, 0.99);
                return res;
            }

        private:
            // Only the order ties an echo to its payload: it is taken as the answer to the oldest
            // one in flight, so a lost or doubled echo would show up as mismatches in those that
            // follow.
            void OnPayload(const Utils::ByteArray& data)
            {
                ++m_summary.received;
                // With no payload left to answer there is no index to compare with, so an extra
                // echo is counted as a mismatch and goes no further.
                if (m_window.Done())
                {
                    ++m_summary.mismatches;
                    Line("mismatch extra got " + std::to_string(data.Size()) + " bytes");
                    return;
                }
                // Read before Complete, which takes this payload out of flight.
                const std::size_t index = m_window.Oldest();
                const double rttMs = m_window.Complete();
                if (SameBytes(data, m_payloads[index]))
                {
                    ++m_summary.intact;
                    m_rttMs.push_back(rttMs);
                }
                else
                {
                    // A changed echo still completes its payload: it is not sent again, and its
                    // round trip stays out of the percentiles.
                    ++m_summary.mismatches;
                    Line("mismatch " + std::to_string(index) + " got " + std::to_string(data.Size()) +
                         " bytes, expected " + std::to_string(m_payloads[index].Size()));
                }
                // Mismatches count as answered too, so a run with changed echoes also ends here,
                // and Passed tells the outcome.
                if (m_window.Done())
                {
                    m_completion.Set();
                    return;
                }
                Pump();
            }

            void Pump()
            {
                // Without a session no payload is taken from the window; the up callback calls
                // Pump again.
                if (m_link->Connected())
                    m_window.Fill([this](std::size_t index) { m_link->Send(m_payloads[index]); });
            }

            void Line(const std::string& text)
            {
                m_log.Add(QmLogV2::g_info, "{}", text);
                m_sink(text);
            }

            QmLogV2::Log m_log;
            const SoftphoneLineSink m_sink;
            RunCompletion& m_completion;
            std::vector<Utils::ByteArray> m_payloads;
            SendWindow m_window;
            std::vector<double> m_rttMs; // of the intact payloads
            SoftphoneSummary m_summary;
            // Last: destroyed first, so that no callback reaches a half-destroyed phone.
            std::unique_ptr<SessionLink> m_link;
        };
    }

    std::vector<std::size_t> DefaultScript(std::size_t buffLen)
    {
        // A payload of n bytes travels as a packet of n + header bytes.
        const std::size_t header = SessTranspLayer::StlPacket::c_headerSize;
        std::vector<std::size_t> sizes{1, 100};
        for (std::size_t slices = 1; slices <= 2; ++slices)
        {
            // With buffLen 1400 the packets are 1399, 1400, 1401, 2799, 2800 and 2801 bytes, and
            // the payloads are smaller by the header.
            const std::size_t edge = slices * buffLen;
            for (std::size_t packet : {edge - 1, edge, edge + 1})
            {
                // The first test keeps the unsigned subtraction from wrapping and leaves out empty
                // payloads; the second leaves out sizes beyond 60 KiB.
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
        // Each byte is the low 8 bits of the sum. Payload 1 starts 131, 138, 145; its byte 256 is
        // 131 + 1792 + 1 = 1924, stored as 132, so the shifted term keeps the pattern from
        // repeating every 256 bytes.
        for (std::size_t i = 0; i < size; ++i)
            p[i] = std::uint8_t(index * 131 + i * 7 + (i >> 8));
        return bytes;
    }

    bool SoftphoneSummary::Passed() const
    {
        // Comparing received as well as intact also fails a run that got extra echoes. An empty
        // script passes, as its counts are all zero.
        return !timedOut && mismatches == 0 && intact == payloads && received == payloads;
    }

    std::vector<std::string> SoftphoneSummary::Lines() const
    {
        std::vector<std::string> lines;
        lines.push_back("payloads " + std::to_string(payloads) + " sent " + std::to_string(sent) + " resent " +
                        std::to_string(resent) + " received " + std::to_string(received) + " intact " +
                        std::to_string(intact) + " mismatches " + std::to_string(mismatches));
        lines.push_back(SessionsLine(sessions));
        lines.push_back(RoundTripLine(rttP50Ms, rttP99Ms));
        // A time-out takes precedence in the result line, even when there were mismatches too.
        if (Passed())
            lines.emplace_back("result pass");
        else
            lines.push_back(std::string("result fail ") + (timedOut ? "timeout" : "payloads"));
        return lines;
    }

    SoftphoneSummary RunSoftphone(const SoftphoneOptions& options, QmLogV2::Log& log,
                                  const SoftphoneLineSink& lineSink)
    {
        // Declared before the run because the phone keeps using it through a reference; it must
        // outlive the phone.
        SessionCauses causes(log.GetImpl().Root());
        // The deadline is fixed before the call, so the time needed to start the thread and open
        // the channel counts against the time-out.
        return RunOnPhoneThread<SoftphoneSummary>(PhoneClock::now() + options.timeout,
                                                  [&](iCore::MsgThread& thread, RunCompletion& completion) {
                                                      return std::make_unique<Phone>(thread, options, log, causes,
                                                                                     lineSink, completion);
                                                  });
    }
}
