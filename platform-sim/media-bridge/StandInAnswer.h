#pragma once

// How the stand-in media bridge answers control requests, shared with the
// test responder that plays its part without the plug-in: a DevVolume request
// is answered with the same DevVolume, any other request with an Error
// "Unsupported request <Type>" (the request's class name); one whose command
// it does not know gets no answer.
//
// Threads: the protocol object's.

#include <string>

#include "MbProtocol/MbProto.h"
#include "MbProtocol/Packet.h"
#include "MediaBridgeControl/CommandLists.h"
#include "MediaBridgeControl/DataTypes.h"

namespace PlatformSim
{
    // The protocol object of the answering side: receives requests, sends responses.
    using StandInProto = MbProtocol::MbProto<1, MediaBridgeControl::RequestList, MediaBridgeControl::RespList>;

    // The answer to a request of any type but DevVolume; typeKey is the
    // request's (MbProtocol::TypeKey).
    MediaBridgeControl::Error UnsupportedRequest(const std::string& typeKey);

    // Answers on the protocol object itself, to the context the request named for replies.
    void AnswerRequest(StandInProto& proto, const MbProtocol::Packet& request);
}
