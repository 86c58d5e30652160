/*
 * Keeps a window of numbered, self-checking requests in flight and sorts what comes back into
 * delivered, late, lost, corrupt or unexpected. An opening session starts the pump, and each echo
 * that passes its check runs it again. Received bytes go through the session's protocol object to
 * the packet handler, then the checksum test, then SoakTrack, which decides what the number means.
 * A closing session discards the protocol object and moves its numbers from in flight to dropped.
 * All of this state belongs to the phone's thread, and the summary is taken there when the time is
 * up.
 */
#include "softphone/Soak.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "ESS/Exception.h"
#include "MbProtocol/Packet.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/LogRoot.h"
#include "QmLogV2/Tag.h"
#include "Utils/Archive/Crc32.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "softphone/Requester.h"
#include "softphone/SessionSide.h"

namespace PlatformSim
{
    namespace
    {
        const char c_soakPrefix[] = "soak ";

        // Type, volume and filler all derive from the number, so the checking side can recompute
        // type and volume without remembering the request.
        int SoakType(std::uint32_t seq)
        {
            return int(seq % 4);
        }

        unsigned SoakVolumePercent(std::uint32_t seq)
        {
            // 101 values, so both 0 and 100 percent occur: request 100 has 100, request 101 has 0
            // and request 205 has 3.
            return seq % 101;
        }

        // What the checksum covers: every field, so that damage anywhere shows.
        std::uint32_t SoakCrc(std::uint32_t seq, int type, long volumePercent, const std::string& filler)
        {
            // The spaces keep neighbouring fields apart: without them 1 and 23 would give the same
            // text as 12 and 3. The volume goes in as a whole percentage, so no float formatting
            // affects the checksum.
            const std::string text = std::to_string(seq) + " " + std::to_string(type) + " " +
                                     std::to_string(volumePercent) + " " + filler;
            return Utils::UpdateCRC32(text.data(), std::int32_t(text.size()), 0xFFFFFFFF, true);
        }

        std::string SoakFiller(std::uint32_t seq, std::size_t maxFiller)
        {
            // Sizes spread over the range, so requests end before, at and
            // after the channel's slice edges.
            const std::size_t size = std::size_t((std::uint64_t(seq) * 2654435761u) >> 7) % (maxFiller + 1);
            std::string filler(size, 'a');
            for (std::size_t i = 0; i < size; ++i)
                filler[i] = char('a' + (seq * 7 + i) % 26);
            return filler;
        }

        // Accepts just the form that std::to_string produces: "0" passes, while "007", a sign or a
        // space does not. Ten digits at most cannot overflow the 64-bit value, and the range check
        // then refuses 4294967296 and above.
        bool ParseSeq(const std::string& text, std::uint32_t& seq)
        {
            if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
                return false;
            std::uint64_t value = 0;
            for (char c : text)
            {
                if (c < '0' || c > '9')
                    return false;
                value = value * 10 + std::uint64_t(c - '0');
            }
            if (value > 0xFFFFFFFFu)
                return false;
            seq = std::uint32_t(value);
            return true;
        }

        // Lives on the phone's thread: the numbered requests over the session
        // link, with the protocol object of the current session.
        class Soaker : public iCore::MsgObject
        {
        public:
            // A window above c_maxWindow is lowered to it without a message.
            Soaker(iCore::MsgThread& thread, const SoakOptions& options, QmLogV2::Log& parentLog,
                   SessionCauses& causes, const SoftphoneLineSink& sink)
                : iCore::MsgObject(thread, OwnedByCreator),
                  m_log(parentLog, "Soak", false, QmLogV2::ChildrenDetach::Forbidden),
                  m_sink(sink),
                  m_window(std::min(options.window, SoakOptions::c_maxWindow)),
                  m_maxFiller(options.maxFiller)
            {
                // Made last, since its callbacks use the log, the sink, the track and the summary.
                m_link = std::make_unique<SessionLink>(
                    thread, m_log, options.socketPath, options.buffLen, causes,
                    [this](const std::string& text) { Line(text); }, [this](bool up) { OnSession(up); },
                    [this](const Utils::ByteArray& payload) { OnPayload(payload); });
            }

            SoakSummary Summary() const
            {
                SoakSummary res = m_summary;
                // The link owns the session list, so the summary has to be taken while the link
                // still exists.
                res.sessions = m_link->Sessions();
                return res;
            }

        private:
            void OnSession(bool up)
            {
                if (up)
                {
                    // The first requests of a session start here; after that, echoes keep the flow
                    // going.
                    Pump();
                    return;
                }
                // A new stream starts with the next session.
                m_proto.reset();
                // These numbers are not sent again, but the track remembers them so that a late
                // echo can be recognised.
                const std::size_t dropped = m_track.SessionDown();
                m_summary.dropped += dropped;
                Line("dropped " + std::to_string(dropped));
            }

            // Created on first use, by a send or by received data. This gives a fresh stream after
            // a closed session and also after a protocol error.
            RequesterProto& Proto()
            {
                if (!m_proto)
                    m_proto = std::make_unique<RequesterProto>(
                        false, m_log, [this](const Utils::ByteArray& bytes) { m_link->Send(bytes); },
                        [this](const MbProtocol::Packet& packet) { return OnPacket(packet); });
                return *m_proto;
            }

            void OnPayload(const Utils::ByteArray& data)
            {
                try
                {
                    Proto().PutData(data);
                }
                catch (const ESS::Exception& e)
                {
                    // The stream of this session cannot be followed any more.
                    Corrupt("protocol " + Utils::WstringToUtf8(e.Message()));
                    // Done here, after PutData has been left by the exception, so the object is
                    // not destroyed while its own call is running.
                    m_proto.reset();
                }
            }

            bool OnPacket(const MbProtocol::Packet& packet)
            {
                const auto echo = packet.As<MediaBridgeControl::DevVolume>();
                if (!echo)
                {
                    // A response that cannot be tied to a number frees no place in the window. The
                    // number stays in flight, so a later echo in the same session counts it as
                    // lost as well.
                    Corrupt("response " + ResponseText(packet));
                    return true;
                }
                const boost::optional<std::uint32_t> seq = SoakEchoSeq(*echo);
                if (!seq)
                {
                    Corrupt("echo " + ResponseText(packet));
                    return true;
                }
                const SoakTrack::EchoResult result = m_track.OnEcho(*seq);
                const std::string number = std::to_string(*seq);
                switch (result.kind)
                {
                case SoakTrack::Echo::AfterLoss:
                    // With 5, 6 and 7 in flight, an echo of 7 adds 2 to lost and writes "lost 2
                    // before 7", then 7 itself is counted as delivered.
                    m_summary.lost += result.lost;
                    Line("lost " + std::to_string(result.lost) + " before " + number);
                    // The echo itself came.
                    [[fallthrough]];
                case SoakTrack::Echo::InOrder:
                    ++m_summary.delivered;
                    Line("echo " + std::to_string(m_summary.delivered) + " " + number);
                    break;
                case SoakTrack::Echo::Late:
                    // Not added to delivered, which covers echoes from the session that sent them.
                    ++m_summary.late;
                    Line("late " + number);
                    break;
                case SoakTrack::Echo::Unexpected:
                    ++m_summary.unexpected;
                    Line("unexpected " + number);
                    break;
                }
                // An echo that was in flight has made room, perhaps for several requests after a
                // loss. For a late or unexpected one the window is unchanged.
                Pump();
                return true;
            }

            void Pump()
            {
                // The connection is tested before each request, so sending stops as soon as the
                // link is seen to be down.
                while (m_link->Connected() && m_track.InFlight() < m_window)
                {
                    // The number is in flight and its line written before the request goes out, so
                    // an echo cannot arrive for a number the track does not know.
                    const std::uint32_t seq = m_track.Send();
                    ++m_summary.sent;
                    Line("sent " + std::to_string(seq));
                    Proto().Send(0, 0, SoakRequest(seq, m_maxFiller));
                }
            }

            void Corrupt(const std::string& text)
            {
                ++m_summary.corrupt;
                Line("corrupt " + text);
            }

            void Line(const std::string& text)
            {
                // The text is passed as an argument and not as the format, because corrupt lines
                // carry received content that may contain braces.
                m_log.Add(QmLogV2::g_info, "{}", text);
                m_sink(text);
            }

            // Declared before the protocol object and the link, which are both given this log, so
            // it is destroyed after them.
            QmLogV2::Log m_log;
            const SoftphoneLineSink m_sink;
            const unsigned m_window;
            const std::size_t m_maxFiller;
            SoakTrack m_track;
            SoakSummary m_summary;
            std::unique_ptr<RequesterProto> m_proto; // of the current session, once used
            // Last: destroyed first, so that no callback reaches a half-destroyed soak.
            std::unique_ptr<SessionLink> m_link;
        };
    }

    MediaBridgeControl::DevVolume SoakRequest(std::uint32_t seq, std::size_t maxFiller)
    {
        const std::string filler = SoakFiller(seq, maxFiller);
        const int type = SoakType(seq);
        const unsigned percent = SoakVolumePercent(seq);
        // Eight hex digits and the terminating zero. The padding to a fixed width matters, as
        // SoakEchoSeq finds the filler by counting from the number's end.
        char crc[9];
        std::snprintf(crc, sizeof(crc), "%08x", unsigned(SoakCrc(seq, type, long(percent), filler)));
        MediaBridgeControl::DevVolume request;
        request.m_deviceType = type;
        // SoakEchoSeq repeats this very expression, so an undamaged value compares exactly equal.
        request.m_deviceVolume = float(percent) / 100.0f;
        request.m_deviceName = Utils::Utf8ToWstring(c_soakPrefix + std::to_string(seq) + " " + crc + " " + filler);
        return request;
    }

    boost::optional<std::uint32_t> SoakEchoSeq(const MediaBridgeControl::DevVolume& echo)
    {
        std::string name;
        for (wchar_t c : echo.m_deviceName)
        {
            // Refused before the narrowing below, since a damaged wide character cut to one byte
            // could look like the right one.
            if (c <= 0 || c >= 0x80)
                return boost::none;
            name.push_back(char(c));
        }
        const std::size_t prefix = sizeof(c_soakPrefix) - 1;
        if (name.compare(0, prefix, c_soakPrefix) != 0)
            return boost::none;
        const std::size_t seqEnd = name.find(' ', prefix);
        // In "soak 7 0123abcd xyz" the number ends at 6, the checksum fills 7 to 14, the space is
        // at 15 and the filler starts at 16. A name of exactly 16 characters is valid and has an
        // empty filler.
        if (seqEnd == std::string::npos || name.size() < seqEnd + 10 || name[seqEnd + 9] != ' ')
            return boost::none;
        std::uint32_t seq = 0;
        if (!ParseSeq(name.substr(prefix, seqEnd - prefix), seq))
            return boost::none;
        const std::string crcText = name.substr(seqEnd + 1, 8);
        // std::stoul would also take leading spaces, a sign or "0x", and throws when it finds no
        // digits. This test leaves it just the lower-case digits that SoakRequest writes.
        if (crcText.find_first_not_of("0123456789abcdef") != std::string::npos)
            return boost::none;
        const std::uint32_t crc = std::uint32_t(std::stoul(crcText, nullptr, 16));
        const unsigned percent = SoakVolumePercent(seq);
        // Both are compared with what the number demands. The exact float comparison is intended,
        // and a NaN fails it too.
        if (echo.m_deviceType != SoakType(seq) || echo.m_deviceVolume != float(percent) / 100.0f)
            return boost::none;
        // The received type and filler go into the checksum, so a number that was altered into
        // another well-formed one is also caught.
        if (SoakCrc(seq, echo.m_deviceType, long(percent), name.substr(seqEnd + 10)) != crc)
            return boost::none;
        return seq;
    }

    std::uint32_t SoakTrack::Send()
    {
        // Numbers are appended in rising order, so the front is the oldest, which OnEcho relies on
        // to count the skipped ones.
        m_inFlight.push_back(m_next);
        return m_next++;
    }

    std::size_t SoakTrack::SessionDown()
    {
        const std::size_t dropped = m_inFlight.size();
        // The set gathers the dropped numbers of all closed sessions; a number leaves it when its
        // late echo comes.
        m_dropped.insert(m_inFlight.begin(), m_inFlight.end());
        m_inFlight.clear();
        return dropped;
    }

    SoakTrack::EchoResult SoakTrack::OnEcho(std::uint32_t seq)
    {
        const auto found = std::find(m_inFlight.begin(), m_inFlight.end(), seq);
        if (found != m_inFlight.end())
        {
            const std::size_t skipped = std::size_t(found - m_inFlight.begin());
            // The skipped numbers go together with the echoed one, so an echo of a skipped number
            // that still turns up later is unexpected.
            m_inFlight.erase(m_inFlight.begin(), found + 1);
            return {skipped == 0 ? Echo::InOrder : Echo::AfterLoss, skipped};
        }
        // Erasing makes a second late echo of the same number unexpected.
        if (m_dropped.erase(seq) != 0)
            return {Echo::Late, 0};
        return {Echo::Unexpected, 0};
    }

    bool SoakSummary::Passed() const
    {
        // Dropped and late requests do not fail a run, since closing sessions bring them about.
        return corrupt == 0 && lost == 0 && unexpected == 0 && delivered != 0;
    }

    std::vector<std::string> SoakSummary::Lines() const
    {
        std::vector<std::string> lines;
        lines.push_back("soak sent " + std::to_string(sent) + " delivered " + std::to_string(delivered) +
                        " dropped " + std::to_string(dropped) + " late " + std::to_string(late) + " corrupt " +
                        std::to_string(corrupt) + " lost " + std::to_string(lost) + " unexpected " +
                        std::to_string(unexpected));
        lines.push_back(SessionsLine(sessions));
        if (Passed())
            lines.emplace_back("result pass");
        else if (corrupt != 0 || lost != 0 || unexpected != 0)
            lines.emplace_back("result fail payloads");
        else
            lines.emplace_back("result fail nothing delivered");
        return lines;
    }

    SoakSummary RunSoak(const SoakOptions& options, QmLogV2::Log& log, const SoftphoneLineSink& lineSink)
    {
        // Must outlive the phone, which holds a reference to it; RunOnPhoneThread destroys the
        // phone before it returns.
        SessionCauses causes(log.GetImpl().Root());
        // Nothing completes a soak: it runs to its time-out.
        return RunOnPhoneThread<SoakSummary>(PhoneClock::now() + options.timeout,
                                             [&](iCore::MsgThread& thread, RunCompletion&) {
                                                 return std::make_unique<Soaker>(thread, options, log, causes,
                                                                                 lineSink);
                                             });
    }
}
