/*
 * Plays a fixed script of control requests to the media side and turns what comes back into output
 * lines and a summary. RunRequester builds a Requester on the phone thread, and its SessionLink
 * reports sessions going up or down and hands over received bytes. Those bytes pass through the
 * protocol object of the current session to OnPacket, which either counts an event or completes
 * the oldest request in the send window. Pump then refills the window, so answers drive further
 * sends. The script and window outlive a session, while the protocol object and the partly
 * received bytes do not.
 */
#include "softphone/Requester.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "MbProtocol/MakePacket.h"
#include "MbProtocol/MbProto.h"
#include "MbProtocol/PackHeader.h"
#include "MbProtocol/Packet.h"
#include "MediaBridgeControl/CommandLists.h"
#include "MediaBridgeControl/DataTypes.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/LogRoot.h"
#include "QmLogV2/Tag.h"
#include "Utils/Text/StringConv.h"
#include "common/LargestPacket.h"
#include "common/PayloadRecord.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "softphone/SessionSide.h"

namespace PlatformSim
{
    namespace
    {
        // A ringtone of a few slices, so that a request spans several frames.
        constexpr std::size_t c_ringtoneBytes = 3000;
        // Elements of an event's data longer than this are cut in the output.
        constexpr std::size_t c_shownText = 32;

        // The closure hides the record's type, so requests of different types fit in one list. It
        // takes the protocol object as an argument because that object is replaced with each
        // session, while the script stays.
        struct ScriptRequest
        {
            std::string type;
            std::function<void(RequesterProto&)> send;
        };

        template <class T>
        ScriptRequest MakeRequest(const T& record)
        {
            // The record is captured by value: the locals it was built from are gone by the time
            // it is sent, and the same closure may run again when a later session repeats the
            // request.
            return {MbProtocol::FormatTypeid(MbProtocol::TypeKey<T>()),
                    [record](RequesterProto& proto) { proto.Send(0, 0, record); }};
        }

        MediaBridgeControl::AudioDevice Device(const std::wstring& pjName, const std::wstring& uiName)
        {
            MediaBridgeControl::AudioDevice device;
            device.m_pjName = pjName;
            device.m_uiName = uiName;
            return device;
        }

        // The default list pairs type 0 with speaker names and type 1 with a microphone name.
        MediaBridgeControl::DevVolume Volume(int deviceType, const std::wstring& name, float volume)
        {
            MediaBridgeControl::DevVolume request;
            request.m_deviceType = deviceType;
            request.m_deviceName = name;
            request.m_deviceVolume = volume;
            return request;
        }

        // An MPEG-1 layer III frame header, then filler.
        Utils::ByteArray Ringtone(std::size_t size)
        {
            Utils::ByteArray bytes(size, 0);
            std::uint8_t* p = bytes.Data();
            const std::uint8_t header[] = {0xff, 0xfb, 0x90, 0x64};
            // The filler is cut to one byte. Without the shifted term it would repeat every 256
            // bytes; with it, i = 4 gives 52 and i = 260 gives 3382, which is 54 after the cut. A
            // size below four yields only the start of the header.
            for (std::size_t i = 0; i < size; ++i)
                p[i] = i < sizeof(header) ? header[i] : std::uint8_t(i * 13 + (i >> 7));
            return bytes;
        }

        MediaBridgeControl::SpkMp3Binary RingtoneRequest(bool largest)
        {
            // A builder rather than a finished record, because LargestRecord is given the function
            // and not a size; the ordinary case calls it once with c_ringtoneBytes.
            const auto make = [](std::size_t size) {
                MediaBridgeControl::SpkMp3Binary ring;
                ring.m_data = Ringtone(size);
                return ring;
            };
            return largest ? LargestRecord<MediaBridgeControl::SpkMp3Binary>(make) : make(c_ringtoneBytes);
        }

        // A call's life as the session side drives it: devices and volumes,
        // the ringtone, the stream with a few digits, levels, then the end.
        std::vector<ScriptRequest> DefaultList(bool largestRingtone)
        {
            using namespace MediaBridgeControl;
            std::vector<ScriptRequest> list;

            GlobalState state;
            state.m_muted = false;
            state.m_micTrackiinkEnabled = true;
            list.push_back(MakeRequest(state));

            SetAudioDeviceRequest devices;
            devices.m_microphone = Device(L"alsa:hw:1,0", L"USB Headset Microphone");
            devices.m_speaker = Device(L"alsa:hw:1,0", L"USB Headset");
            list.push_back(MakeRequest(devices));

            list.push_back(MakeRequest(Volume(0, L"USB Headset", 0.8f)));
            list.push_back(MakeRequest(Volume(1, L"USB Headset Microphone", 0.55f)));

            list.push_back(MakeRequest(RingtoneRequest(largestRingtone)));

            // The stream's name has to be the same in the start, the digits and the stop below, as
            // it is what ties the three requests together.
            StreamStartData start;
            start.m_name = "call-1";
            start.m_localSdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\n"
                               "t=0 0\r\nm=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\n"
                               "a=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
            // The two descriptions share payload types 0 (PCMU) and 101 (telephone-event); type 8
            // is in the local one only.
            start.m_remoteSdp = "v=0\r\no=- 2890844526 2890842807 IN IP4 192.0.2.10\r\ns=-\r\n"
                                "c=IN IP4 192.0.2.10\r\nt=0 0\r\nm=audio 49170 RTP/AVP 0 101\r\n"
                                "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
            list.push_back(MakeRequest(start));

            DtmfData dtmf;
            dtmf.m_streamName = "call-1";
            dtmf.m_digits = "1234#";
            list.push_back(MakeRequest(dtmf));

            SetSpkDigitalLevel speakerLevel;
            speakerLevel.m_level = 80;
            list.push_back(MakeRequest(speakerLevel));

            SetMicDigitalLevel micLevel;
            micLevel.m_level = 65;
            list.push_back(MakeRequest(micLevel));

            AgcCtrl agc;
            agc.m_enable = true;
            list.push_back(MakeRequest(agc));

            // Puts a non-ASCII device name and a volume of exactly zero through the protocol.
            list.push_back(MakeRequest(Volume(0, L"Haut-parleurs (Realtek\u00ae)", 0.0f)));

            StreamStopData stop;
            stop.m_name = "call-1";
            list.push_back(MakeRequest(stop));
            return list;
        }

        // Repeats the default list in order, or cuts it, to the wanted length. With its 12
        // entries, 14 requests are the whole list and then its first two again, while 5 end at the
        // ringtone. A count of 6 to 11 starts the stream and never stops it. The modulo relies on
        // the default list not being empty.
        std::vector<ScriptRequest> Script(std::size_t requests, bool largestRingtone)
        {
            const std::vector<ScriptRequest> list = DefaultList(largestRingtone);
            if (requests == 0)
                return list;
            std::vector<ScriptRequest> script;
            for (std::size_t i = 0; i < requests; ++i)
                script.push_back(list[i % list.size()]);
            return script;
        }

        std::string Quoted(const std::string& text)
        {
            return "'" + text + "'";
        }

        std::string Quoted(const std::wstring& text)
        {
            return Quoted(Utils::WstringToUtf8(text));
        }

        std::string ShortText(const std::string& text)
        {
            // A text of exactly 32 bytes is still shown whole. One of 40 bytes becomes its first
            // 32 in quotes, followed by "...(40)", so the full length stays visible.
            if (text.size() <= c_shownText)
                return Quoted(text);
            return Quoted(text.substr(0, c_shownText)) + "...(" + std::to_string(text.size()) + ")";
        }

        // Gives the count, the default as stored, then the names: two devices with default 0 read
        // "2 default 0 'A' 'B'".
        std::string DeviceListText(const MediaBridgeControl::AudioDeviceList& list)
        {
            std::string text = std::to_string(list.m_devices.size()) + " default " + std::to_string(list.m_default);
            for (const auto& device : list.m_devices)
                text += " " + Quoted(device.m_uiName);
            return text;
        }

        // Lives on the phone's thread: the script over the session link, with
        // the protocol object of the current session.
        class Requester : public iCore::MsgObject
        {
        public:
            // Members are initialised in the order of their declaration, not of this list, so
            // m_script has to stay declared before m_window, which takes its size. The completion
            // and the payload record are held by reference and must outlive this object.
            Requester(iCore::MsgThread& thread, const RequesterOptions& options, QmLogV2::Log& parentLog,
                      SessionCauses& causes, const SoftphoneLineSink& sink, RunCompletion& completion,
                      PayloadRecord& payloads)
                : iCore::MsgObject(thread, OwnedByCreator),
                  m_log(parentLog, "Requester", false, QmLogV2::ChildrenDetach::Forbidden),
                  m_sink(sink),
                  m_completion(completion),
                  m_payloads(payloads),
                  m_script(Script(options.requests, options.largestRingtone)),
                  m_window(m_script.size(), options.window),
                  m_unknownCommand(options.unknownCommand),
                  m_held(static_cast<bool>(options.holdRequests))
            {
                m_summary.requests = m_script.size();
                // Made in the body, after all the other members, because its callbacks use the
                // log, the window and the script through this.
                m_link = std::make_unique<SessionLink>(
                    thread, m_log, options.socketPath, options.buffLen, causes,
                    [this](const std::string& text) { Line(text); }, [this](bool up) { OnSession(up); },
                    [this](const Utils::ByteArray& payload) { OnPayload(payload); });
            }

            // Joins the counters kept here with those held by the window and the link, and works
            // out the percentiles from the collected times at each call. It leaves timedOut as it
            // is, since nothing in this class sets it.
            RequesterSummary Summary() const
            {
                RequesterSummary res = m_summary;
                res.sent = m_window.Sent();
                res.resent = m_window.Resent();
                res.sessions = m_link->Sessions();
                res.rttP50Ms = Percentile(m_rttMs, 0.50);
                res.rttP99Ms = Percentile(m_rttMs, 0.99);
                return res;
            }

            // Held requests go from now on.
            void Release()
            {
                // Cleared before Pump, which sends nothing while it is set. If no session is up at
                // this moment, Pump does nothing and the next OnSession starts the sending.
                m_held = false;
                Line("requests released");
                Pump();
            }

        private:
            void OnSession(bool up)
            {
                if (!up)
                {
                    // The next session starts a new stream: nothing half
                    // received in this one is kept.
                    m_proto.reset();
                    // RecordReceived cuts packets from the front of this buffer, so 5 bytes left
                    // over from a closed session would shift each packet recorded in the next one
                    // by 5.
                    m_unrecorded.clear();
                    return;
                }
                if (m_unknownCommand)
                    SendUnknownCommand();
                // What the last session left unanswered goes out again, in order.
                m_window.Rewind();
                // Has to follow the rewind, so that repeated requests go ahead of ones not sent
                // before.
                Pump();
            }

            // Once, ahead of the requests: it takes no place in the window.
            void SendUnknownCommand()
            {
                // The header is filled by hand so that an ordinary DevVolume body travels under a
                // foreign command number. As this goes round the protocol object, the bytes are
                // recorded and sent here, in the same order as in Proto's send callback. It relies
                // on the media side staying silent: an Error in reply would be taken as the answer
                // to the oldest request in flight.
                MbProtocol::PackHeader header;
                header.isRequest = 1;
                header.cmd = MbProtocol::CommandId(*m_unknownCommand);
                header.ver = MbProtocol::c_protoVersion;
                MediaBridgeControl::DevVolume record = Volume(0, L"newer softphone", 1.0f);
                const Utils::ByteArray bytes = MbProtocol::MakePacket(header, record);
                m_payloads.Out(bytes);
                m_link->Send(bytes);
                Line("unknown command " + std::to_string(*m_unknownCommand) + " sent");
                // Emptied last, since the line above still reads it; being empty is what keeps
                // later sessions from sending the command again.
                m_unknownCommand.reset();
            }

            // The protocol object of the current session, made at its first use.
            RequesterProto& Proto()
            {
                // OnSession drops the object when a session closes, so the first send or payload
                // of the next one builds a fresh object that knows nothing of the old byte stream.
                // Sending and receiving share the one object within a session.
                if (!m_proto)
                    m_proto = std::make_unique<RequesterProto>(
                        false, m_log,
                        [this](const Utils::ByteArray& bytes) {
                            m_payloads.Out(bytes);
                            m_link->Send(bytes);
                        },
                        [this](const MbProtocol::Packet& packet) { return OnPacket(packet); });
                return *m_proto;
            }

            void OnPayload(const Utils::ByteArray& data)
            {
                // After a bad packet the position in the byte stream is lost, so whatever still
                // arrives is ignored.
                if (!m_summary.protocolError.empty())
                    return;
                // Appended before decoding, because OnPacket cuts its packet out of this buffer.
                // If a payload brings one and a half packets, the first is cut out and the half
                // waits here for the rest.
                if (m_payloads.IsOn() && !data.IsEmpty())
                    m_unrecorded.insert(m_unrecorded.end(), data.Data(), data.Data() + data.Size());
                try
                {
                    Proto().PutData(data);
                }
                catch (const ESS::Exception& e)
                {
                    m_summary.protocolError = Utils::WstringToUtf8(e.Message());
                    Line("protocol error " + m_summary.protocolError);
                    // Ends the run at once instead of waiting for the time-out; the stored text
                    // makes Passed false.
                    m_completion.Set();
                }
            }

            // The packet's own bytes come first in what the session has not
            // recorded yet: the receiver takes packets from the front, in order.
            void RecordReceived(const MbProtocol::Packet& packet)
            {
                if (!m_payloads.IsOn())
                    return;
                // The packet's length on the wire is rebuilt from its parts, header plus payload.
                // The assertion holds as long as each received byte was appended and each packet,
                // event or answer, was cut out exactly once.
                const std::size_t size = MbProtocol::HeaderSize() + packet.Payload().Size();
                ESS_ASSERT(size <= m_unrecorded.size());
                m_payloads.In(Utils::ByteArray(m_unrecorded.data(), size));
                m_unrecorded.erase(m_unrecorded.begin(), m_unrecorded.begin() + std::ptrdiff_t(size));
            }

            // Matching goes by response type and order alone, as no identifier is compared. A
            // DevVolume or Error that comes while requests are in flight therefore always counts
            // as an answer. Recording comes first and for events too, or the buffer's front would
            // no longer be the start of the next packet.
            bool OnPacket(const MbProtocol::Packet& packet)
            {
                RecordReceived(packet);
                const bool answer =
                    packet.As<MediaBridgeControl::DevVolume>() || packet.As<MediaBridgeControl::Error>();
                if (!answer || !m_window.InFlight())
                {
                    ++m_summary.events;
                    Line("event " + ResponseText(packet));
                    return true;
                }
                // Read before Complete, which takes this request out of the window. The index
                // counts from 0 and the printed number from 1.
                const std::size_t index = m_window.Oldest();
                m_rttMs.push_back(m_window.Complete());
                ++m_summary.answered;
                Line("answer " + std::to_string(index + 1) + " " + m_script[index].type + " -> " +
                     ResponseText(packet));
                if (m_window.Done())
                {
                    m_completion.Set();
                    return true;
                }
                // The answer has freed a place in the window; with a window of 1, this is what
                // sends the next request.
                Pump();
                return true;
            }

            // Called whenever something that may allow sending has changed: a session came up, the
            // hold ended or an answer arrived. It checks both conditions itself, so callers need
            // not, and whichever is met last sets the sending off.
            void Pump()
            {
                if (!m_held && m_link->Connected())
                    m_window.Fill([this](std::size_t index) { m_script[index].send(Proto()); });
            }

            void Line(const std::string& text)
            {
                // The text is passed as an argument and not as the format, because it may hold
                // braces, as the JSON of a ClientInfo does.
                m_log.Add(QmLogV2::g_info, "{}", text);
                m_sink(text);
            }

            QmLogV2::Log m_log;
            const SoftphoneLineSink m_sink;
            RunCompletion& m_completion;
            PayloadRecord& m_payloads;
            // Received in this session and not yet recorded as a packet; kept
            // only while recording.
            std::vector<std::uint8_t> m_unrecorded;
            // Constant, because the window refers to requests by their index here, also when it
            // repeats them in a later session.
            const std::vector<ScriptRequest> m_script;
            SendWindow m_window;
            boost::optional<std::int32_t> m_unknownCommand; // until it is sent
            bool m_held;                                     // until Release
            // One entry for each answered request; events add none.
            std::vector<double> m_rttMs;
            RequesterSummary m_summary;
            std::unique_ptr<RequesterProto> m_proto; // of the current session, once used
            // Last: destroyed first, so that no callback reaches a half-destroyed requester.
            std::unique_ptr<SessionLink> m_link;
        };
    }

    std::size_t DefaultRequestCount()
    {
        // The flag changes only the size of the ringtone, not the number of requests, so the count
        // holds for either setting.
        return DefaultList(false).size();
    }

    // Tries the known response types one after another; a type without a branch here comes out as
    // "unknown response".
    std::string ResponseText(const QmMeta::Object& response)
    {
        using namespace MediaBridgeControl;
        if (const auto* p = dynamic_cast<const Error*>(&response))
            return "Error " + Quoted(p->m_err);
        if (const auto* p = dynamic_cast<const DevVolume*>(&response))
        {
            char volume[32];
            // Six significant digits hide the float's rounding: 0.55f widened to double is about
            // 0.55000001, and prints as 0.55. The longest float in this form is far shorter than
            // the buffer.
            std::snprintf(volume, sizeof(volume), "%g", double(p->m_deviceVolume));
            return "DevVolume type " + std::to_string(p->m_deviceType) + " name " + Quoted(p->m_deviceName) +
                   " volume " + volume;
        }
        if (const auto* p = dynamic_cast<const ClientInfo*>(&response))
            return "ClientInfo json " + Quoted(p->m_jsonInfo) + " ringtone " + (p->m_ringtonExists ? "yes" : "no");
        if (const auto* p = dynamic_cast<const ClientEvent*>(&response))
        {
            std::string text =
                "ClientEvent sender " + Quoted(p->m_sender) + " type " + p->m_type.ToString() + " data [";
            for (std::size_t i = 0; i < p->m_data.size(); ++i)
                text += (i == 0 ? "" : ", ") + ShortText(p->m_data[i]);
            return text + "]";
        }
        if (const auto* p = dynamic_cast<const AudioDeviceListUpdate*>(&response))
            return "AudioDeviceListUpdate speakers " + DeviceListText(p->m_speakers) + " microphones " +
                   DeviceListText(p->m_microphones);
        if (const auto* p = dynamic_cast<const MicLevelTracking*>(&response))
            return "MicLevelTracking level " + std::to_string(p->m_level);
        return "unknown response";
    }

    std::string ResponseText(const MbProtocol::Packet& response)
    {
        // A packet with an unknown command has no decoded object, so its number is taken from the
        // header and the dereference below is not reached.
        if (!response.Data())
            return "unknown command " + std::to_string(response.Header().cmd.Value());
        return ResponseText(*response.Data());
    }

    bool RequesterSummary::Passed() const
    {
        return !timedOut && protocolError.empty() && answered == requests;
    }

    std::vector<std::string> RequesterSummary::Lines() const
    {
        std::vector<std::string> lines;
        // The subtraction is unsigned and relies on answered never exceeding requests, which holds
        // because OnPacket counts an answer only when it completes a request in flight.
        lines.push_back("requests " + std::to_string(requests) + " sent " + std::to_string(sent) + " resent " +
                        std::to_string(resent) + " answered " + std::to_string(answered) + " unanswered " +
                        std::to_string(requests - answered) + " events " + std::to_string(events));
        lines.push_back(SessionsLine(sessions));
        lines.push_back(RoundTripLine(rttP50Ms, rttP99Ms));
        // An error text decides the reason, even if the time ran out as well; any other failure is
        // printed as a time-out.
        if (Passed())
            lines.emplace_back("result pass");
        else
            lines.push_back(std::string("result fail ") + (protocolError.empty() ? "timeout" : "protocol"));
        return lines;
    }

    RequesterSummary RunRequester(const RequesterOptions& options, QmLogV2::Log& log,
                                  const SoftphoneLineSink& lineSink)
    {
        // The record and the causes are locals declared ahead of the run because the requester
        // keeps using them until the run returns.
        const auto payloads = options.payloadsFile.empty() ? std::make_unique<PayloadRecord>()
                                                           : std::make_unique<PayloadRecord>(options.payloadsFile);
        SessionCauses causes(log.GetImpl().Root());
        // The deadline is a fixed moment taken before the requester exists, so opening the session
        // and any time spent in holdRequests count against the time-out.
        return RunOnPhoneThread<RequesterSummary>(
            PhoneClock::now() + options.timeout,
            [&](iCore::MsgThread& thread, RunCompletion& completion) {
                return std::make_unique<Requester>(thread, options, log, causes, lineSink, completion, *payloads);
            },
            [&](iCore::MsgThread& thread, Requester& requester) {
                if (!options.holdRequests)
                    return;
                options.holdRequests();
                // The requester's state has no lock and belongs to the phone thread, so Release is
                // run there. The call waits for it to finish, which keeps the captured reference
                // valid.
                iCore::MsgThreadFnBlocked(thread, [&requester]() { requester.Release(); });
            });
    }
}
