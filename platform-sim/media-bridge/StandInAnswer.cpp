#include "media-bridge/StandInAnswer.h"

#include "MediaBridgeControl/DataTypes.h"
#include "Utils/StringConv.h"

namespace PlatformSim
{
    void AnswerRequest(StandInProto& proto, const MbProtocol::Packet& request)
    {
        const MbProtocol::PackHeader& header = request.Header();
        if (const auto volume = request.As<MediaBridgeControl::DevVolume>())
        {
            proto.Send(header.contextToReply, header.contextToDispatch, *volume);
            return;
        }
        MediaBridgeControl::Error error;
        error.m_err = L"Unsupported request " +
                      Utils::LocaleStringToUnicode(MbProtocol::FormatTypeid(request.CommandType()));
        proto.Send(header.contextToReply, header.contextToDispatch, error);
    }
}
