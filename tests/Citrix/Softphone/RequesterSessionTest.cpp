// The softphone's control-requester mode against a real responder, in two
// processes: sim-ica-host loads the responder driver (the plug-in's channel
// transport with a responder that answers as the stand-in media bridge does)
// and sim-softphone --control sends its requests as the session side. Every
// run ends at the softphone's own time-out at the latest; the children are
// killed and reaped when a test leaves early.

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/QmVirtChannel/HostTestSupport.h"
#include "MbProtocol/MbProtoTestRecords.h"
#include "MediaBridgeControl/DataTypes.h"
#include "Support/ChildProgram.h"
#include "Support/ScopedTempDir.h"
#include "common/Args.h"
#include "softphone/Requester.h"

namespace RequesterSession
{
    using testing::Contains;
    using testing::ElementsAreArray;
    using testing::StartsWith;

    // Both programs end right after joining their threads (see the file).
    const char c_requesterLsanOptions[] = "LSAN_OPTIONS=suppressions=" SOFTPHONE_CHILD_LSAN_SUPP;

    // The answers to the default list, as the stand-in media bridge gives them.
    const std::vector<std::string> c_defaultAnswers = {
        "answer 1 GlobalState -> Error 'Unsupported request GlobalState'",
        "answer 2 SetAudioDeviceRequest -> Error 'Unsupported request SetAudioDeviceRequest'",
        "answer 3 DevVolume -> DevVolume type 0 name 'USB Headset' volume 0.8",
        "answer 4 DevVolume -> DevVolume type 1 name 'USB Headset Microphone' volume 0.55",
        "answer 5 SpkMp3Binary -> Error 'Unsupported request SpkMp3Binary'",
        "answer 6 StreamStartData -> Error 'Unsupported request StreamStartData'",
        "answer 7 DtmfData -> Error 'Unsupported request DtmfData'",
        "answer 8 SetSpkDigitalLevel -> Error 'Unsupported request SetSpkDigitalLevel'",
        "answer 9 SetMicDigitalLevel -> Error 'Unsupported request SetMicDigitalLevel'",
        "answer 10 AgcCtrl -> Error 'Unsupported request AgcCtrl'",
        "answer 11 DevVolume -> DevVolume type 0 name 'Haut-parleurs (Realtek\u00ae)' volume 0",
        "answer 12 StreamStopData -> Error 'Unsupported request StreamStopData'",
    };

    // The hex text the responder logs a payload with.
    std::string Hex(const MbProtoTest::Bytes& bytes)
    {
        static const char c_digits[] = "0123456789abcdef";
        std::string text;
        for (std::size_t i = 0; i < bytes.size(); ++i)
        {
            if (i != 0)
                text += ' ';
            text += c_digits[bytes[i] >> 4];
            text += c_digits[bytes[i] & 0x0f];
        }
        return text;
    }

    MbProtoTest::Bytes Text(const std::string& text)
    {
        return MbProtoTest::Bytes(text.begin(), text.end());
    }

    class RequesterSessionTest : public testing::Test
    {
    protected:
        RequesterSessionTest()
            : m_socketPath((m_dir.Path() / "ica.sock").string()),
              m_responderLog((m_dir.Path() / "responder.log").string())
        {
        }

        // The client side: the plug-in's transport and the responder behind
        // the stand-in client.
        void StartHost(const std::vector<std::string>& extra)
        {
            std::ofstream(m_responderLog.Path(), std::ios::app).flush();
            std::vector<std::string> args{"--driver", SONVALE_RESPONDER_DRIVER, "--socket", m_socketPath,
                                          "--period", "1",                      "--max-write", "1400"};
            args.insert(args.end(), extra.begin(), extra.end());
            m_host = std::make_unique<ChildProgram>(SIM_ICA_HOST, args,
                                                    std::vector<std::string>{
                                                        "SONVALE_RESPONDER_LOG=" + m_responderLog.Path(),
                                                        "SONVALE_RESPONDER_CONFIG_DIR=" + m_dir.Path().string(),
                                                        c_requesterLsanOptions,
                                                    });
            ASSERT_TRUE(m_host->WaitFor("ready"));
        }

        // Runs the softphone to its end; its exit code.
        int RunPhone(const std::vector<std::string>& extra)
        {
            std::vector<std::string> args{"--socket", m_socketPath, "--timeout", "60"};
            args.insert(args.end(), extra.begin(), extra.end());
            m_phone = std::make_unique<ChildProgram>(SIM_SOFTPHONE, args,
                                                     std::vector<std::string>{c_requesterLsanOptions});
            return m_phone->Wait();
        }

        int StopHost()
        {
            m_host->CloseInput();
            return m_host->Wait();
        }

        std::vector<std::string> PhoneLines() const { return m_phone->Lines(); }

        std::vector<std::string> AnswerLines() const
        {
            std::vector<std::string> answers;
            for (const auto& line : PhoneLines())
            {
                if (line.rfind("answer ", 0) == 0)
                    answers.push_back(line);
            }
            return answers;
        }

        ScopedTempDir m_dir;
        std::string m_socketPath;
        ProbeLogFile m_responderLog;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
    };

    TEST_F(RequesterSessionTest, DefaultRequestsAreAnsweredInOrderInOneSession)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost({}));
        EXPECT_EQ(RunPhone({"--control"}), 0);
        EXPECT_THAT(PhoneLines(), Contains("requests 12 window 1"));
        EXPECT_THAT(PhoneLines(), Contains("session 1 up"));
        EXPECT_THAT(AnswerLines(), ElementsAreArray(c_defaultAnswers));
        EXPECT_THAT(PhoneLines(), Contains("requests 12 sent 12 resent 0 answered 12 unanswered 0 events 0"));
        EXPECT_THAT(PhoneLines(), Contains("sessions 1: open"));
        EXPECT_THAT(PhoneLines(), Contains(StartsWith("round-trip p50 ")));
        EXPECT_THAT(PhoneLines(), Contains("result pass"));
        EXPECT_EQ(PhoneLines().back(), "exit 0");

        EXPECT_EQ(StopHost(), 0);
        EXPECT_EQ(m_responderLog.Count("Start new session with id="), 1u);
        EXPECT_EQ(m_responderLog.Count("protocol error"), 0u);
    }

    // What reached the plug-in's side is checked against packets encoded from
    // the wire tables alone, not by the product's serializer.
    TEST_F(RequesterSessionTest, RequestsTravelAsTheWireTablesEncodeThem)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost({}));
        EXPECT_EQ(RunPhone({"--control"}), 0);
        EXPECT_EQ(StopHost(), 0);

        // DtmfData (command 3) {"call-1", "1234#"}: two narrow strings.
        const MbProtoTest::Bytes dtmf =
            MbProtoTest::Concat({{0x0a, 0xa6}, Text("call-1"), {0x0a, 0xa5}, Text("1234#")});
        // SetSpkDigitalLevel (command 7) {80}: an int.
        const MbProtoTest::Bytes level = {0x03, 0x50};
        const MbProtoTest::WireHeader dtmfHeader = {1, 3, 0, 0, 1};
        const MbProtoTest::WireHeader levelHeader = {1, 7, 0, 0, 1};
        EXPECT_EQ(m_responderLog.Count("request " + Hex(MbProtoTest::EncodePacket(dtmfHeader, dtmf)) + "\n"), 1u);
        EXPECT_EQ(m_responderLog.Count("request " + Hex(MbProtoTest::EncodePacket(levelHeader, level)) + "\n"), 1u);
    }

    // The whole list at once, and the client's loop delivers only before its
    // polls, every 50 ms: the session's answer and the first requests reach
    // the plug-in's side in one delivery, and the session transport feeds the
    // requests before its posted Connected.
    TEST_F(RequesterSessionTest, RequestsWithTheSessionsAnswerAreAnswered)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost({"--period", "50", "--deliver-at-poll"}));
        EXPECT_EQ(RunPhone({"--control", "--window", "12"}), 0);
        EXPECT_THAT(AnswerLines(), ElementsAreArray(c_defaultAnswers));
        EXPECT_THAT(PhoneLines(), Contains("result pass"));
        EXPECT_EQ(StopHost(), 0);
    }

    // More requests than the list, several in flight: the list repeats, and
    // every answer goes to its own request.
    TEST_F(RequesterSessionTest, RequestsRepeatTheListWithSeveralInFlight)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost({}));
        EXPECT_EQ(RunPhone({"--control", "--requests", "30", "--window", "4"}), 0);
        EXPECT_THAT(PhoneLines(), Contains("requests 30 window 4"));
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < 30; ++i)
        {
            const std::string& answer = c_defaultAnswers[i % c_defaultAnswers.size()];
            // "answer K rest" with K replaced by the request's own number.
            expected.push_back("answer " + std::to_string(i + 1) + answer.substr(answer.find(' ', 7)));
        }
        EXPECT_THAT(AnswerLines(), ElementsAreArray(expected));
        EXPECT_THAT(PhoneLines(), Contains("requests 30 sent 30 resent 0 answered 30 unanswered 0 events 0"));
        EXPECT_THAT(PhoneLines(), Contains("result pass"));
        EXPECT_EQ(StopHost(), 0);
    }

    // A frame toward the plug-in spoilt by the client: the plug-in closes the
    // session and, as the client, opens the next one; the request whose
    // answer the first session lost is sent again there.
    struct RequestFrameFault
    {
        const char* name;
        const char* hostSwitch;
        const char* clientCause;
    };

    std::ostream& operator<<(std::ostream& out, const RequestFrameFault& fault)
    {
        return out << fault.name;
    }

    class RequesterFrameFaultTest : public RequesterSessionTest,
                                    public testing::WithParamInterface<RequestFrameFault>
    {
    };

    // Frame 1 is the session's cmdConnected, requests 1 to 4 take a frame
    // each, the 3000-byte ringtone (request 5) frames 6 to 8: frame 7 is in
    // its middle, and nothing follows it until its answer.
    const RequestFrameFault c_requestFrameFaults[] = {
        // The rest of the packet never comes.
        {"Drop", "--drop", "dcPacketRecvTimeout"},
        // The data check fails and the bytes are skipped.
        {"Corrupt", "--corrupt", "dcBadPacket"},
    };

    INSTANTIATE_TEST_SUITE_P(Faults, RequesterFrameFaultTest, testing::ValuesIn(c_requestFrameFaults),
                             [](const testing::TestParamInfo<RequestFrameFault>& param) {
                                 return std::string(param.param.name);
                             });

    TEST_P(RequesterFrameFaultTest, LostRequestIsSentAgainInTheNextSession)
    {
        const RequestFrameFault& fault = GetParam();
        ASSERT_NO_FATAL_FAILURE(StartHost({fault.hostSwitch, "7", "--once"}));
        EXPECT_EQ(RunPhone({"--control"}), 0);
        EXPECT_THAT(PhoneLines(), Contains("session 1 down dcDiscRemote"));
        EXPECT_THAT(PhoneLines(), Contains("session 2 up"));
        EXPECT_THAT(AnswerLines(), ElementsAreArray(c_defaultAnswers));
        EXPECT_THAT(PhoneLines(), Contains("requests 12 sent 12 resent 1 answered 12 unanswered 0 events 0"));
        EXPECT_THAT(PhoneLines(), Contains("sessions 2: dcDiscRemote, open"));
        EXPECT_THAT(PhoneLines(), Contains("result pass"));

        EXPECT_EQ(StopHost(), 0);
        EXPECT_EQ(m_responderLog.Count(std::string("Close session: ") + fault.clientCause), 1u);
        EXPECT_EQ(m_responderLog.Count("Start new session with id="), 2u);
    }

    // Nobody listens on the socket: no session, every request unanswered at
    // the time-out.
    TEST_F(RequesterSessionTest, NoSessionBeforeTheTimeoutFails)
    {
        EXPECT_EQ(RunPhone({"--control", "--timeout", "1"}), 2);
        EXPECT_THAT(PhoneLines(), Contains("requests 12 sent 0 resent 0 answered 0 unanswered 12 events 0"));
        EXPECT_THAT(PhoneLines(), Contains("sessions 0"));
        EXPECT_THAT(PhoneLines(), Contains("result fail timeout"));
        EXPECT_EQ(PhoneLines().back(), "exit 2");
    }

    struct BadUse
    {
        const char* name;
        std::vector<std::string> args;
    };

    std::ostream& operator<<(std::ostream& out, const BadUse& use)
    {
        return out << use.name;
    }

    class RequesterBadUseTest : public RequesterSessionTest, public testing::WithParamInterface<BadUse>
    {
    };

    const BadUse c_badUses[] = {
        {"RequestsWithoutControl", {"--requests", "5"}},
        {"ZeroRequests", {"--control", "--requests", "0"}},
        {"ScriptWithControl", {"--control", "--script", "100"}},
        {"RequestsWithoutValue", {"--control", "--requests"}},
        {"PayloadsWithoutControl", {"--payloads", "phone.payloads"}},
        {"LargestRingtoneWithoutControl", {"--largest-ringtone"}},
        {"HoldRequestsWithoutControl", {"--hold-requests"}},
    };

    INSTANTIATE_TEST_SUITE_P(Uses, RequesterBadUseTest, testing::ValuesIn(c_badUses),
                             [](const testing::TestParamInfo<BadUse>& param) { return std::string(param.param.name); });

    TEST_P(RequesterBadUseTest, EndsWithOneBeforeAnyOutput)
    {
        EXPECT_EQ(RunPhone(GetParam().args), 1);
        EXPECT_THAT(PhoneLines(), testing::IsEmpty());
    }

    // The short forms of the responses that the stand-in never sends.
    TEST(RequesterResponseTextTest, EveryResponseTypeShowsItsFields)
    {
        using namespace MediaBridgeControl;
        ClientInfo info;
        info.m_jsonInfo = L"{\"ver\":\"1.2\"}";
        info.m_ringtonExists = true;
        EXPECT_EQ(PlatformSim::ResponseText(info), "ClientInfo json '{\"ver\":\"1.2\"}' ringtone yes");

        ClientEvent event;
        event.m_sender = "dtmf";
        event.m_type = ClientEventType::DtmfDetected;
        event.m_data = {"5", std::string(40, 'a')};
        EXPECT_EQ(PlatformSim::ResponseText(event),
                  "ClientEvent sender 'dtmf' type DtmfDetected data ['5', '" + std::string(32, 'a') + "'...(40)]");

        AudioDeviceListUpdate update;
        AudioDevice headset;
        headset.m_pjName = L"hw:1";
        headset.m_uiName = L"Headset \u00e9";
        update.m_speakers.m_devices = {headset};
        update.m_microphones.m_default = 2;
        EXPECT_EQ(PlatformSim::ResponseText(update),
                  "AudioDeviceListUpdate speakers 1 default 0 'Headset \u00e9' microphones 0 default 2");

        MicLevelTracking level;
        level.m_level = -7;
        EXPECT_EQ(PlatformSim::ResponseText(level), "MicLevelTracking level -7");

        StreamStopData request;
        EXPECT_EQ(PlatformSim::ResponseText(request), "unknown response");
    }

    // The numbers of both stand-ins' command lines.
    struct NumberCase
    {
        const char* text;
        unsigned long min;
        unsigned long max;
        PlatformSim::NumberSyntax syntax;
        unsigned long value; // when error is empty
        const char* error;
    };

    const PlatformSim::NumberSyntax c_decimal{10, "bad number "};
    const PlatformSim::NumberSyntax c_anyBase{0, ""};

    const NumberCase c_numberCases[] = {
        {"5", 1, 10, c_decimal, 5, ""},
        {"10", 1, 10, c_decimal, 10, ""},
        {"0", 1, 10, c_decimal, 0, "bad number 0"},
        {"11", 1, 10, c_decimal, 0, "bad number 11"},
        {"0x10", 0, 100, c_decimal, 0, "bad number 0x10"},
        {"12a", 0, 100, c_decimal, 0, "bad number 12a"},
        {"-1", 0, 100, c_decimal, 0, "bad number -1"},
        {"0x10", 0, 100, c_anyBase, 16, ""},
        {"010", 0, 100, c_anyBase, 8, ""},
        {"65536", 0, 65535, c_anyBase, 0, "65536"},
        {"-1", 0, 4294967295ul, c_anyBase, 0, "-1"},
    };

    TEST(StandInArgsTest, NumbersAreWholeUnsignedAndInRange)
    {
        for (const NumberCase& c : c_numberCases)
        {
            SCOPED_TRACE(c.text);
            if (*c.error == '\0')
            {
                EXPECT_EQ(PlatformSim::ParseNumber(c.text, c.min, c.max, c.syntax), c.value);
                continue;
            }
            try
            {
                PlatformSim::ParseNumber(c.text, c.min, c.max, c.syntax);
                ADD_FAILURE() << "no error";
            }
            catch (const std::invalid_argument& e)
            {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
        // No digits at all.
        EXPECT_THROW(PlatformSim::ParseNumber("", 0, 10), std::invalid_argument);
        EXPECT_THROW(PlatformSim::ParseNumber("x", 0, 10), std::invalid_argument);
    }

    // What std::stoul would skip or take before the digits, in either syntax.
    TEST(StandInArgsTest, NumbersStartWithADigit)
    {
        const char* const c_badNumbers[] = {" 5", "\t5", "\n5", "+5", " +5", " -1", "+0x10", " 0x10"};
        for (const PlatformSim::NumberSyntax& syntax : {c_decimal, c_anyBase})
        {
            for (const char* text : c_badNumbers)
            {
                SCOPED_TRACE(testing::Message() << "base " << syntax.base << " '" << text << "'");
                try
                {
                    PlatformSim::ParseNumber(text, 0, std::numeric_limits<unsigned long>::max(), syntax);
                    ADD_FAILURE() << "no error";
                }
                catch (const std::invalid_argument& e)
                {
                    EXPECT_EQ(e.what(), syntax.errorPrefix + text);
                }
            }
        }
    }
}
