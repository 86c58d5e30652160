// Writes the seed corpus of MbProtoReceiverFuzz, behind the target's list and
// chunk-length bytes:
// - every stream of the receiver tests' table, once whole and once in 1-byte
//   and 7-byte chunks, over the test lists;
// - every record of the media bridge command set as one packet, default and
//   filled, and all filled ones of a direction as one stream in the same three
//   cuts, over the media bridge lists, so that the fuzzer starts from packets
//   that decode deep into the real records.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "MbProtocol/CommandList.h"
#include "MbProtocol/MakePacket.h"
#include "MbProtocol/Packet.h"
#include "MbProtocol/ReceiverStreams.h"
#include "MediaBridgeControl/CommandLists.h"
#include "MediaBridgeControl/DataTypes.h"
#include "SeedFile.h"

namespace
{
    namespace Mbc = MediaBridgeControl;

    // One way to cut a stream: the suffix keeps the files of one stream apart, and the target adds
    // 1 to the length byte, so even 0 means a chunk of one byte and no value gives an empty chunk.
    struct Cut
    {
        const char* suffix;
        std::uint8_t lengthByte; // the chunk length minus 1
    };

    // Chunks of 256, 1 and 7 bytes. 0xff is the longest a length byte can give: a stream of up to
    // 256 bytes goes in at once, while one of 300 arrives as 256 and 44.
    const Cut c_cuts[] = {{".chunks256", 0xff}, {".bytes", 0}, {".sevens", 6}};

    // The fuzz target's list byte: bit 1 selects the media bridge lists.
    const std::uint8_t c_mbListBit = 2;

    // Puts the target's three leading bytes before the stream. The target takes the second byte
    // modulo 8, plus 1, as the number of lengths, so 0 announces one and the stream starts at
    // offset 3.
    std::string Seed(std::uint8_t listByte, std::uint8_t lengthByte, const std::string& stream)
    {
        std::string bytes;
        bytes += static_cast<char>(listByte);
        bytes += static_cast<char>(0); // one chunk length
        bytes += static_cast<char>(lengthByte);
        return bytes + stream;
    }

    // Collects the packets of one direction. m_names and m_packets grow together, so index i names
    // and holds the same packet, which WriteCommandSet relies on. The list is held by reference
    // and must outlive the object.
    struct Packets
    {
        explicit Packets(const MbProtocol::CommandList& list) : m_list(list) {}

        // The record as the packet of its command in this list, kept under
        // "<record>.<variant>".
        template <class T>
        void Add(const char* variant, T record)
        {
            // The record's type alone picks the command, through the list's own mapping, so the
            // record has to belong to the list's direction.
            const std::string key = MbProtocol::TypeKey<T>();
            MbProtocol::PackHeader header;
            header.isRequest = m_list.IsRequest() ? 1 : 0;
            header.cmd = m_list.TypeToCommand(key);
            // The packet's position, read before the name is pushed below: among the requests the
            // default StreamStartData gets 0 and the filled one 1.
            header.contextToDispatch = static_cast<MbProtocol::ContextId>(m_names.size());
            header.contextToReply = 7;
            header.ver = MbProtocol::c_protoVersion;
            const Utils::ByteArray packet = MbProtocol::MakePacket(header, record);
            m_names.push_back(MbProtocol::FormatTypeid(key) + "." + variant);
            m_packets.emplace_back(reinterpret_cast<const char*>(packet.Data()), packet.Size());
        }

        // Both forms of T: as constructed, and as filled.
        template <class T>
        void Add(const T& filled)
        {
            Add("default", T());
            Add("filled", filled);
            // Must come right after the filled Add, because back() is the packet joined to the
            // stream. The default forms stay out, so the dispatch contexts in the stream run 1, 3,
            // 5 and so on.
            m_filledStream += m_packets.back();
        }

        const MbProtocol::CommandList& m_list;
        std::vector<std::string> m_names;
        std::vector<std::string> m_packets;
        std::string m_filledStream;
    };

    Mbc::AudioDevice Device(const std::wstring& pjName, const std::wstring& uiName)
    {
        Mbc::AudioDevice device;
        device.m_pjName = pjName;
        device.m_uiName = uiName;
        return device;
    }

    // Each one-argument Add yields two packets. Names come from type and variant, so adding a type
    // twice under one variant would make the later seed overwrite the earlier file.
    void AddRequests(Packets& out)
    {
        Mbc::StreamStartData start;
        start.m_name = "call-1/audio";
        start.m_localSdp = "v=0\r\no=- 4711 1 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n"
                           "m=audio 40000 RTP/SAVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                           "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
        start.m_remoteSdp = "v=0\r\no=- 99 2 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                            "m=audio 50000 RTP/AVP 8\r\na=sendrecv\r\n";
        out.Add(start);

        Mbc::StreamStopData stop;
        stop.m_name = "call-1/audio";
        out.Add(stop);

        Mbc::GlobalState state;
        state.m_muted = true;
        state.m_micTrackiinkEnabled = true;
        out.Add(state);

        Mbc::DtmfData dtmf;
        dtmf.m_streamName = "call-1/audio";
        dtmf.m_digits = "0123456789*#ABCD";
        out.Add(dtmf);

        Mbc::DtmfPlayer player;
        player.m_name = "player";
        player.m_dtmf = "12#";
        player.m_withOffset = true;
        out.Add(player);

        Mbc::DtmfDetector detector;
        detector.m_name = "detector";
        detector.m_start = true;
        out.Add(detector);

        Mbc::SetAudioDeviceRequest devices;
        devices.m_microphone = Device(L"alsa_input.usb-0d8c", L"Mikrofon (USB) \u00e4\u20ac");
        // The last character lies beyond 16 bits: one wchar_t where that type has 32 bits, a
        // surrogate pair where it has 16.
        devices.m_speaker = Device(L"alsa_output.pci-0000_00_1f.3", L"Lautsprecher \U0001F50A");
        out.Add(devices);

        Mbc::SetSpkDigitalLevel spk;
        spk.m_level = -12;
        out.Add(spk);

        Mbc::SetMicDigitalLevel mic;
        // The largest signed 32-bit value, next to the negative level above, so that both signs
        // and the upper limit occur.
        mic.m_level = 0x7fffffff;
        out.Add(mic);

        Mbc::DevVolume volume;
        volume.m_deviceType = 1;
        volume.m_deviceName = L"alsa_output.pci-0000_00_1f.3";
        // 0.75, like the -0.5 among the responses, is exact in binary floating point, so no
        // rounding enters the seed.
        volume.m_deviceVolume = 0.75f;
        out.Add(volume);

        Mbc::MicLevelTrackingEnable tracking;
        tracking.m_enable = true;
        out.Add(tracking);

        Mbc::AgcCtrl agc;
        agc.m_enable = true;
        out.Add(agc);

        Mbc::TestAudioDev test;
        test._ = true;
        out.Add(test);

        Mbc::SpkMp3Binary mp3;
        const std::uint8_t frame[] = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0, 0xff, 0xfb, 0x90, 0x64, 0, 0, 0, 0};
        // The size is passed explicitly because the data holds zero bytes; sizeof counts elements
        // here, as each is one byte.
        mp3.m_data = Utils::ByteArray(frame, sizeof(frame));
        out.Add(mp3);
        Mbc::SpkMp3Binary empty;
        // The typed zeros select the constructor from a count and a fill value; a plain 0 could
        // also convert to the pointer of the one from pointer and size.
        empty.m_data = Utils::ByteArray(std::size_t(0), std::uint8_t(0));
        // The two-argument form gives this packet a seed file of its own but leaves it out of the
        // filled stream.
        out.Add("empty", empty);
    }

    // DevVolume is added here as well as among the requests; the prefixes that main passes keep
    // the two sets of files apart.
    void AddResponses(Packets& out)
    {
        Mbc::Error error;
        error.m_err = L"Stream 'call-1/audio' not found \u2013 \u00fc";
        out.Add(error);

        Mbc::ClientInfo info;
        info.m_jsonInfo = L"{\"version\":\"2.4.1\",\"codecs\":[\"PCMU\",\"PCMA\",\"opus\"]}";
        info.m_ringtonExists = true;
        out.Add(info);

        Mbc::ClientEvent event;
        event.m_sender = "detector";
        event.m_type = Mbc::ClientEventType::DtmfDetected;
        // The empty last element puts a zero-length string into the list, beside two of one
        // character.
        event.m_data = {"5", "#", ""};
        out.Add(event);

        Mbc::AudioDeviceListUpdate update;
        update.m_speakers.m_devices = {Device(L"alsa_output.pci-0000_00_1f.3", L"Lautsprecher"),
                                       Device(L"bluez_sink.00_1B_66", L"Headset \u00e9")};
        update.m_speakers.m_default = 1;
        update.m_microphones.m_devices = {Device(L"alsa_input.usb-0d8c", L"Mikrofon (USB)")};
        update.m_microphones.m_input = true;
        out.Add(update);

        Mbc::DevVolume volume;
        volume.m_deviceType = 2;
        volume.m_deviceName = L"alsa_input.usb-0d8c";
        volume.m_deviceVolume = -0.5f;
        out.Add(volume);

        Mbc::MicLevelTracking level;
        level.m_level = 42;
        out.Add(level);
    }

    bool WriteTestStreams(const std::string& dir)
    {
        for (const MbProtoTest::StreamCase& c : MbProtoTest::StreamCases())
        {
            // Works on a copy, as the table is const. Names that differ only in a space against a
            // dash would end up as the same file.
            std::string name = c.name;
            for (char& ch : name)
            {
                if (ch == ' ')
                    ch = '-';
            }
            const std::string stream(reinterpret_cast<const char*>(c.stream.data()), c.stream.size());
            for (const Cut& cut : c_cuts)
            {
                // Bit 1 stays clear here, which selects the test lists; bit 0 follows the
                // direction of the case.
                if (!WriteSeed(dir, name + cut.suffix, Seed(c.responses ? 1 : 0, cut.lengthByte, stream)))
                    return false;
            }
        }
        return true;
    }

    bool WriteCommandSet(const std::string& dir, const std::string& prefix, const Packets& packets)
    {
        // Gives 2 for requests and 3 for responses, the target's indexes of the media bridge
        // lists. The direction comes from the same list that set isRequest in the packets, so the
        // two agree.
        const auto listByte = static_cast<std::uint8_t>(c_mbListBit | (packets.m_list.IsRequest() ? 0 : 1));
        for (std::size_t i = 0; i < packets.m_packets.size(); ++i)
        {
            // Single packets are written in the 256-byte cut alone; the three cuts below are for
            // the joined stream.
            if (!WriteSeed(dir, prefix + packets.m_names[i], Seed(listByte, 0xff, packets.m_packets[i])))
                return false;
        }
        for (const Cut& cut : c_cuts)
        {
            if (!WriteSeed(dir, prefix + "all" + cut.suffix, Seed(listByte, cut.lengthByte, packets.m_filledStream)))
                return false;
        }
        return true;
    }
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: MbProtoSeedWriter <directory>" << std::endl;
        return 2;
    }
    // Declared before the Packets objects, which refer to them, and so destroyed after them.
    const Mbc::RequestList requestList;
    const Mbc::RespList respList;
    Packets requests(requestList);
    Packets responses(respList);
    AddRequests(requests);
    AddResponses(responses);
    // The first failed write skips the remaining sets and gives exit code 1; seeds written before
    // it stay in the directory.
    if (!WriteTestStreams(argv[1]) || !WriteCommandSet(argv[1], "mb-req-", requests) ||
        !WriteCommandSet(argv[1], "mb-resp-", responses))
        return 1;
    return 0;
}
