/*
 * Registers the fields of each protocol record and builds the log text of the stream start record
 * with its keys hidden. Each MakeMetaInfo creates an Info for its own object and adds the fields
 * in payload order. For the log text, the two SDP strings of a copy are cut into lines, the crypto
 * lines are recognised and their key parameters replaced, and the copy is then dumped through the
 * same field registration.
 */
#include "MediaBridgeControl/DataTypes.h"

#include <cstddef>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "QmMeta/QmMetaDispatcher.h"
#include "QmMeta/QmMetaInfo.h"
#include "QmMeta/QmMetaToStringProcessor.h"

namespace
{
    using InfoOwner = boost::shared_ptr<QmMeta::Info>;

    const char* const c_redactedKey = "inline:<redacted>";

    // CR and LF are left out because the text has been split at them before this is asked.
    bool IsBlank(char c)
    {
        return c == ' ' || c == '\t';
    }

    // Works on A to Z only and does not depend on the locale; other bytes, non-ASCII ones
    // included, come back unchanged.
    char LowerAscii(char c)
    {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }

    // Whether the lower-case ASCII word starts at pos, before end, in any case.
    bool WordAt(const std::string& text, std::size_t pos, std::size_t end, const std::string& word)
    {
        // The first test keeps end - pos from wrapping, the second keeps the loop inside the line.
        if (pos > end || end - pos < word.size())
            return false;
        for (std::size_t i = 0; i < word.size(); ++i)
        {
            // Only the text is lowered, so a word passed with a capital letter would never match.
            if (LowerAscii(text[pos + i]) != word[i])
                return false;
        }
        return true;
    }

    std::size_t SkipBlanks(const std::string& text, std::size_t pos, std::size_t end)
    {
        while (pos < end && IsBlank(text[pos]))
            ++pos;
        return pos;
    }

    // "a=crypto:" at the start of the line. Stray blanks and letter case are
    // tolerated: a sloppy peer's line must not slip its key past us.
    bool IsCryptoLine(const std::string& text, std::size_t begin, std::size_t end)
    {
        // Each step skips blanks and then needs its token, so " A = Crypto :1" is accepted as well
        // as "a=crypto:1", while "a=cryptox:" fails at the colon.
        std::size_t pos = SkipBlanks(text, begin, end);
        if (!WordAt(text, pos, end, "a"))
            return false;
        pos = SkipBlanks(text, pos + 1, end);
        if (!WordAt(text, pos, end, "="))
            return false;
        pos = SkipBlanks(text, pos + 1, end);
        if (!WordAt(text, pos, end, "crypto"))
            return false;
        // 6 is the length of "crypto".
        pos = SkipBlanks(text, pos + 6, end);
        return WordAt(text, pos, end, ":");
    }

    // Appends the line [begin, end) with the key info of each "inline:" key
    // parameter (key and salt, lifetime, MKI: all up to the next blank or ';')
    // replaced.
    void AppendRedactedLine(const std::string& text, std::size_t begin, std::size_t end, std::string& out)
    {
        const std::string method = "inline:";
        std::size_t pos = begin;
        while (pos < end)
        {
            // Tested at every position, so a line with several keys has each one replaced:
            // "inline:K1|2^20;inline:K2 x" becomes "inline:<redacted>;inline:<redacted> x".
            if (!WordAt(text, pos, end, method))
            {
                out += text[pos++];
                continue;
            }
            // Blanks after the colon are skipped first. Otherwise "inline: KEY" would end at the
            // blank and the key would be copied out as ordinary text.
            pos = SkipBlanks(text, pos + method.size(), end);
            while (pos < end && !IsBlank(text[pos]) && text[pos] != ';')
                ++pos;
            out += c_redactedKey;
        }
    }

    std::string RedactSdpKeys(const std::string& sdp)
    {
        std::string out;
        // Only a first guess at the size: a key shorter than its replacement makes the result
        // longer than the input.
        out.reserve(sdp.size());
        std::size_t begin = 0;
        while (begin < sdp.size())
        {
            // Lines end at CR or LF alike, so a text with bare CRs is still
            // seen line by line.
            std::size_t end = sdp.find_first_of("\r\n", begin);
            // A last line without a terminator runs to the end of the text and is checked like the
            // others.
            if (end == std::string::npos)
                end = sdp.size();
            if (IsCryptoLine(sdp, begin, end))
                AppendRedactedLine(sdp, begin, end, out);
            else
                out.append(sdp, begin, end - begin);
            // Copies the one terminator character, so line ends survive unchanged. With CR LF, the
            // LF then ends an empty line of its own, which adds nothing else.
            if (end < sdp.size())
                out += sdp[end++];
            begin = end;
        }
        return out;
    }
}

namespace MediaBridgeControl
{
    QmMeta::InfoPtr AudioDevice::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_pjName", &m_pjName);
        info->Add("m_uiName", &m_uiName);
        return info;
    }

    // Each element of m_devices is a record with its own MakeMetaInfo, so a change to the
    // AudioDevice fields changes this payload too.
    QmMeta::InfoPtr AudioDeviceList::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_devices", &m_devices);
        info->Add("m_input", &m_input);
        info->Add("m_default", &m_default);
        return info;
    }

    // Registers the real SDP texts, as the payload needs the keys; hiding them is left to
    // CustomToString.
    QmMeta::InfoPtr StreamStartData::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_name", &m_name);
        info->Add("m_localSdp", &m_localSdp);
        info->Add("m_remoteSdp", &m_remoteSdp);
        return info;
    }

    boost::optional<std::wstring> StreamStartData::CustomToString() const
    {
        // The redaction is done on a copy, so the record itself keeps its keys for the payload.
        StreamStartData shown(*this);
        shown.m_localSdp = RedactSdpKeys(m_localSdp);
        shown.m_remoteSdp = RedactSdpKeys(m_remoteSdp);
        // The plain dump: ToString would come back here.
        QmMeta::QmMetaToStringProcessor processor;
        QmMeta::DispatchMeta(&shown, processor, true);
        return processor.Result();
    }

    QmMeta::InfoPtr StreamStopData::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_name", &m_name);
        return info;
    }

    QmMeta::InfoPtr GlobalState::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_muted", &m_muted);
        info->Add("m_micTrackiinkEnabled", &m_micTrackiinkEnabled);
        return info;
    }

    QmMeta::InfoPtr DtmfData::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_streamName", &m_streamName);
        info->Add("m_digits", &m_digits);
        return info;
    }

    // m_name and m_dtmf are both strings, so swapping their lines would still compile but exchange
    // the two values for the peer.
    QmMeta::InfoPtr DtmfPlayer::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_name", &m_name);
        info->Add("m_dtmf", &m_dtmf);
        info->Add("m_withOffset", &m_withOffset);
        return info;
    }

    QmMeta::InfoPtr DtmfDetector::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_name", &m_name);
        info->Add("m_start", &m_start);
        return info;
    }

    // The microphone goes first here, while AudioDeviceListUpdate puts the speakers first. Both
    // fields have the same type, so the compiler would not notice a swap.
    QmMeta::InfoPtr SetAudioDeviceRequest::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_microphone", &m_microphone);
        info->Add("m_speaker", &m_speaker);
        return info;
    }

    QmMeta::InfoPtr SetSpkDigitalLevel::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_level", &m_level);
        return info;
    }

    // Same layout as SetSpkDigitalLevel; only the command number, 8 against 7, tells the two
    // payloads apart.
    QmMeta::InfoPtr SetMicDigitalLevel::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_level", &m_level);
        return info;
    }

    // One registration serves both directions, so a field changed here alters request 9 and
    // response 4 together.
    QmMeta::InfoPtr DevVolume::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_deviceType", &m_deviceType);
        info->Add("m_deviceName", &m_deviceName);
        info->Add("m_deviceVolume", &m_deviceVolume);
        return info;
    }

    QmMeta::InfoPtr MicLevelTrackingEnable::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_enable", &m_enable);
        return info;
    }

    // Same layout as MicLevelTrackingEnable, told apart only by command number 11 against 10.
    QmMeta::InfoPtr AgcCtrl::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_enable", &m_enable);
        return info;
    }

    QmMeta::InfoPtr TestAudioDev::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("_", &_);
        return info;
    }

    QmMeta::InfoPtr SpkMp3Binary::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_data", &m_data);
        return info;
    }

    QmMeta::InfoPtr Error::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_err", &m_err);
        return info;
    }

    // The JSON travels as one wide text; nothing here parses or checks it.
    QmMeta::InfoPtr ClientInfo::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_jsonInfo", &m_jsonInfo);
        info->Add("m_ringtonExists", &m_ringtonExists);
        return info;
    }

    QmMeta::InfoPtr ClientEvent::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_sender", &m_sender);
        info->Add("m_type", &m_type);
        info->Add("m_data", &m_data);
        return info;
    }

    // Each list is a nested record that carries its own m_input flag. Nothing here checks that
    // flag against the field the list is stored in.
    QmMeta::InfoPtr AudioDeviceListUpdate::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_speakers", &m_speakers);
        info->Add("m_microphones", &m_microphones);
        return info;
    }

    // Only the level is registered. The non-traceable mark comes from the base class and is not
    // part of the payload.
    QmMeta::InfoPtr MicLevelTracking::MakeMetaInfo()
    {
        InfoOwner info = boost::make_shared<QmMeta::Info>(this);
        info->Add("m_level", &m_level);
        return info;
    }
}
