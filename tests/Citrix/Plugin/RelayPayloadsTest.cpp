// The relay's bytes end to end (sim-ica-host -> Sonshim -> Sonvale ->
// stand-in MediaBridge <-> sim-softphone --control), checked at both ends
// against packets encoded here from the wire tables: the protocol tests'
// header encoder (zlib's crc32, explicit big-endian) and payloads written out
// field by field, not by the product's serializer. The softphone records each
// packet it sends and receives, the stand-in each block it receives from and
// sends to the shared memory: what one end sent is what the other received,
// byte for byte and in order.

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/RelayEndToEnd.h"
#include "MbProtocol/MbProtoTestRecords.h"
#include "Support/ChildProgram.h"
#include "Utils/Memory/ByteArray.h"

namespace RelayPayloads
{
    using MbProtoTest::Bytes;
    using MbProtoTest::WireHeader;
    using testing::Contains;
    using testing::ElementsAreArray;
    using testing::HasSubstr;

    // A payload as the wire tables write it: each field its type code, then
    // its value. Every number and text length here fits msgpack's positive
    // fixint, and every text is ASCII: one UTF-16 unit a character.
    class PayloadWriter
    {
    public:
        PayloadWriter& Bool(bool value)
        {
            m_bytes.push_back(0x00);
            m_bytes.push_back(value ? 1 : 0);
            return *this;
        }

        PayloadWriter& Int(int value)
        {
            m_bytes.push_back(0x03);
            Fixint(std::size_t(value));
            return *this;
        }

        // 0xca and the IEEE bits, big-endian.
        PayloadWriter& Float(float value)
        {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof(bits));
            m_bytes.push_back(0x08);
            m_bytes.push_back(0xca);
            MbProtoTest::PutBe32(m_bytes, bits);
            return *this;
        }

        // The count of UTF-16 units, then each unit.
        PayloadWriter& WideText(const std::string& ascii)
        {
            m_bytes.push_back(0x0b);
            Fixint(ascii.size());
            for (const char c : ascii)
                Fixint(std::size_t(c));
            return *this;
        }

        const Bytes& Get() const { return m_bytes; }

    private:
        void Fixint(std::size_t value)
        {
            EXPECT_LT(value, 0x80u) << "beyond a positive fixint";
            m_bytes.push_back(std::uint8_t(value));
        }

        Bytes m_bytes;
    };

    // Wire identifiers: positions in the request and response lists.
    constexpr std::int32_t c_globalState = 2;
    constexpr std::int32_t c_setAudioDeviceRequest = 6;
    constexpr std::int32_t c_devVolumeRequest = 9;
    constexpr std::int32_t c_error = 0;
    constexpr std::int32_t c_devVolumeResponse = 4;

    Bytes Request(std::int32_t cmd, const PayloadWriter& payload)
    {
        return MbProtoTest::EncodePacket(WireHeader{1, cmd, 0, 0, 1}, payload.Get());
    }

    // To the default contexts that the requests named.
    Bytes Answer(std::int32_t cmd, const PayloadWriter& payload)
    {
        return MbProtoTest::EncodePacket(WireHeader{0, cmd, 0, 0, 1}, payload.Get());
    }

    // As the records write bytes: "0a ff 01".
    std::string Hex(const Bytes& bytes)
    {
        return Utils::ByteArray(bytes.data(), bytes.size()).ToString();
    }

    std::vector<std::string> Hex(const std::vector<Bytes>& packets)
    {
        std::vector<std::string> texts;
        for (const Bytes& packet : packets)
            texts.push_back(Hex(packet));
        return texts;
    }

    // The hex of the record's lines of one direction ("out " or "in "), in order.
    std::vector<std::string> Blocks(const std::string& record, const std::string& direction)
    {
        std::vector<std::string> blocks;
        std::istringstream in(record);
        for (std::string line; std::getline(in, line);)
        {
            if (line.compare(0, direction.size(), direction) == 0)
                blocks.push_back(line.substr(direction.size()));
        }
        return blocks;
    }

    // The bytes of all the blocks as one stream, in the records' hex form.
    std::string Stream(const std::vector<std::string>& blocks)
    {
        std::string text;
        for (const std::string& block : blocks)
            text += (text.empty() ? "" : " ") + block;
        return text;
    }

    // The softphone's first four default requests: three request types, each
    // answered by the stand-in, with an Error or the same DevVolume.
    TEST(RelayPayloadsTest, RequestsAndAnswersCrossTheRelayAsTheWireTablesEncodeThem)
    {
        using namespace RelayEndToEnd;
        RelayInstall install;
        std::vector<std::string> hostEnv = install.Env();
        hostEnv.push_back(c_childLsanOptions);
        // As every relay test's client: a sanitized stand-in waits out a
        // start that holds the bridge thread for seconds.
        const std::vector<std::string> patient = PatientStandInEnv();
        hostEnv.insert(hostEnv.end(), patient.begin(), patient.end());
        std::vector<std::string> hostArgs{"--driver", (install.PluginDir() / "libSonshim.so").string(), "--socket",
                                          install.SocketPath(), "--period", "10"};
        const std::vector<std::string> realClient = RealClientArgs();
        hostArgs.insert(hostArgs.end(), realClient.begin(), realClient.end());
        ChildProgram host(SIM_ICA_HOST, hostArgs, hostEnv, c_safetyLimit);
        ASSERT_TRUE(host.WaitFor("ready"));

        const fs::path phoneRecord = install.PluginDir() / "softphone.payloads";
        ChildProgram phone(SIM_SOFTPHONE,
                           {"--socket", install.SocketPath(), "--control", "--requests", "4", "--window", "4",
                            "--payloads", phoneRecord.string(), "--timeout", "60"},
                           {c_childLsanOptions}, c_safetyLimit);
        EXPECT_EQ(0, phone.Wait());
        EXPECT_THAT(phone.Lines(), Contains(HasSubstr(" answered 4 unanswered 0 events 0")));
        host.CloseInput();
        EXPECT_EQ(0, host.Wait());
        // A sanitized stand-in held past the peer time-out costs a restart,
        // and the requests sent again stand twice in the records: nothing
        // more to compare then.
        if (ExpectOnlyHeldUpRestarts(install.PluginDir(), PluginLogText(install, true)) != 0)
            return;

        // One session, each request sent once: each packet once in the records.
        EXPECT_THAT(phone.Lines(), Contains("requests 4 sent 4 resent 0 answered 4 unanswered 0 events 0"));
        EXPECT_THAT(phone.Lines(), Contains("sessions 1: open"));
        const std::vector<StandInStart> starts = StandInStarts(install.PluginDir());
        ASSERT_EQ(1u, starts.size());
        // Its record is whole once it has ended.
        ASSERT_TRUE(EndsInTime(starts[0].pid));

        PayloadWriter globalState;
        globalState.Bool(false).Bool(true);
        PayloadWriter devices;
        devices.WideText("alsa:hw:1,0").WideText("USB Headset Microphone").WideText("alsa:hw:1,0").WideText(
            "USB Headset");
        PayloadWriter speakerVolume;
        speakerVolume.Int(0).WideText("USB Headset").Float(0.8f);
        PayloadWriter micVolume;
        micVolume.Int(1).WideText("USB Headset Microphone").Float(0.55f);
        PayloadWriter globalStateError;
        globalStateError.WideText("Unsupported request GlobalState");
        PayloadWriter devicesError;
        devicesError.WideText("Unsupported request SetAudioDeviceRequest");

        const std::vector<Bytes> requests = {
            Request(c_globalState, globalState),
            Request(c_setAudioDeviceRequest, devices),
            Request(c_devVolumeRequest, speakerVolume),
            Request(c_devVolumeRequest, micVolume),
        };
        const std::vector<Bytes> answers = {
            Answer(c_error, globalStateError),
            Answer(c_error, devicesError),
            Answer(c_devVolumeResponse, speakerVolume),
            Answer(c_devVolumeResponse, micVolume),
        };

        const std::string phoneText = ReadFile(phoneRecord);
        const std::string bridgeText = ReadFile(install.PluginDir() / "media-bridge.payloads");
        // The softphone sends and receives whole packets; the shared memory
        // is a byte stream, so the stand-in's blocks may join or cut packets.
        EXPECT_THAT(Blocks(phoneText, "out "), ElementsAreArray(Hex(requests)));
        EXPECT_EQ(Stream(Hex(requests)), Stream(Blocks(bridgeText, "in ")));
        EXPECT_THAT(Blocks(bridgeText, "out "), ElementsAreArray(Hex(answers)));
        EXPECT_THAT(Blocks(phoneText, "in "), ElementsAreArray(Hex(answers)));
    }
}
