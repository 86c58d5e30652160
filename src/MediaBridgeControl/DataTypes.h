#pragma once

// The records of the media bridge control protocol: the payload of every
// request (RequestList) and of every response or event (RespList), and the
// nested records and the enumeration they hold. CommandLists.h fixes the wire
// numbers of the commands.
//
// Each record describes its fields once, in MakeMetaInfo; the registration
// order there is the field order of the payload, so it must never change
// without the peer changing too. The registered names show only in the text
// dump of the logs (spellings such as "m_micTrackiinkEnabled" are the peer's
// and are kept).
//
// A default-constructed record has every field cleared (empty texts, false,
// 0, a null byte array, empty vectors, the first ClientEventType).
//
// Records are plain values: their owner serialises access to them.
// Fatal: setting a ClientEventType index outside its table.

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "MbProtocol/CommandList.h"
#include "QmMeta/QmMetaObject.h"
#include "QmMeta/SmartEnum.h"
#include "Utils/Base/ComparableT.h"
#include "Utils/Memory/ByteArray.h"

namespace MediaBridgeControl
{
    class ClientEventType : public Utils::ComparableT<ClientEventType>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(ClientEventType, (DtmfPlayCompleted, 0), (DtmfOffsPlayCompleted, 1), (DtmfDetected, 2))
    };

    // ---- nested records

    class AudioDevice : public QmMeta::Object
    {
    public:
        AudioDevice() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        std::wstring m_pjName; // the media side's name
        std::wstring m_uiName; // for display
    };

    class AudioDeviceList : public QmMeta::Object
    {
    public:
        AudioDeviceList() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        std::vector<AudioDevice> m_devices;
        bool m_input;
        int m_default; // not checked against m_devices
    };

    // ---- requests

    class StreamStartData : public QmMeta::Object
    {
    public:
        StreamStartData() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        // The usual dump, but the SDP texts carry SRTP master keys (a=crypto
        // lines), which must not reach the logs: every key shows as
        // "inline:<redacted>". The payload is not affected.
        boost::optional<std::wstring> CustomToString() const override;

        std::string m_name;
        std::string m_localSdp;
        std::string m_remoteSdp;
    };

    class StreamStopData : public QmMeta::Object
    {
    public:
        StreamStopData() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        std::string m_name;
    };

    class GlobalState : public QmMeta::Object
    {
    public:
        GlobalState() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        bool m_muted;
        bool m_micTrackiinkEnabled;
    };

    class DtmfData : public QmMeta::Object
    {
    public:
        DtmfData() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        std::string m_streamName;
        std::string m_digits;
    };

    class DtmfPlayer : public QmMeta::Object
    {
    public:
        DtmfPlayer() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        std::string m_name;
        std::string m_dtmf;
        bool m_withOffset;
    };

    class DtmfDetector : public QmMeta::Object
    {
    public:
        DtmfDetector() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        std::string m_name;
        bool m_start; // false stops detection
    };

    class SetAudioDeviceRequest : public QmMeta::Object
    {
    public:
        SetAudioDeviceRequest() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        AudioDevice m_microphone;
        AudioDevice m_speaker;
    };

    class SetSpkDigitalLevel : public QmMeta::Object
    {
    public:
        SetSpkDigitalLevel() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        int m_level;
    };

    class SetMicDigitalLevel : public QmMeta::Object
    {
    public:
        SetMicDigitalLevel() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        int m_level;
    };

    // A request, and also the response that reports a volume change.
    class DevVolume : public QmMeta::Object
    {
    public:
        DevVolume() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        int m_deviceType;
        std::wstring m_deviceName;
        float m_deviceVolume;
    };

    class MicLevelTrackingEnable : public QmMeta::Object
    {
    public:
        MicLevelTrackingEnable() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        bool m_enable;
    };

    class AgcCtrl : public QmMeta::Object
    {
    public:
        AgcCtrl() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        bool m_enable;
    };

    // The command itself is the message; the field only keeps the payload
    // non-empty.
    class TestAudioDev : public QmMeta::Object
    {
    public:
        TestAudioDev() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        bool _;
    };

    class SpkMp3Binary : public QmMeta::Object
    {
    public:
        SpkMp3Binary() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        Utils::ByteArray m_data;
    };

    // ---- responses and events

    class Error : public QmMeta::Object
    {
    public:
        Error() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        std::wstring m_err;
    };

    class ClientInfo : public QmMeta::Object
    {
    public:
        ClientInfo() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        std::wstring m_jsonInfo;
        bool m_ringtonExists;
    };

    class ClientEvent : public QmMeta::Object
    {
    public:
        ClientEvent() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        std::string m_sender;
        ClientEventType m_type;
        std::vector<std::string> m_data;
    };

    class AudioDeviceListUpdate : public QmMeta::Object
    {
    public:
        AudioDeviceListUpdate() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        AudioDeviceList m_speakers;
        AudioDeviceList m_microphones;
    };

    // Reported continually while tracking is on: never logged packet by packet.
    class MicLevelTracking : public QmMeta::Object, public MbProtocol::TraitNonTraceable
    {
    public:
        MicLevelTracking() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override;

        int m_level;
    };
}
