/*
 * Turns one received control packet into at most one reply, sent through the same protocol object:
 * the decoded DevVolume itself, or an Error carrying the request's type key in formatted form.
 */
#include "media-bridge/StandInAnswer.h"

#include "Utils/Text/StringConv.h"

namespace PlatformSim
{
    MediaBridgeControl::Error UnsupportedRequest(const std::string& typeKey)
    {
        MediaBridgeControl::Error error;
        error.m_err = L"Unsupported request " + Utils::LocaleStringToUnicode(MbProtocol::FormatTypeid(typeKey));
        return error;
    }

    void AnswerRequest(StandInProto& proto, const MbProtocol::Packet& request)
    {
        // A command it does not know goes unanswered, as with the media bridge's client.
        if (!request.Data())
            return;
        const MbProtocol::PackHeader& header = request.Header();
        // The return inside this branch keeps a DevVolume request from also getting the Error
        // below.
        if (const auto volume = request.As<MediaBridgeControl::DevVolume>())
        {
            proto.Send(header.contextToReply, header.contextToDispatch, *volume);
            return;
        }
        proto.Send(header.contextToReply, header.contextToDispatch, UnsupportedRequest(request.CommandType()));
    }
}
