#pragma once

// The two command lists of the media bridge control protocol. A record's
// position here is its command number on the wire, so the order is the
// protocol itself: append new commands at the end, never reorder, and change
// the peer in step.
//
// A responder (the control client) sends RespList commands and receives
// RequestList commands; the other side the reverse. DevVolume is in both.
//
// Built once and only read afterwards (see MbProtocol/CommandList.h).

#include "MbProtocol/CommandList.h"

namespace MediaBridgeControl
{
    class RequestList : public MbProtocol::CommandList
    {
    public:
        RequestList();
    };

    class RespList : public MbProtocol::CommandList
    {
    public:
        RespList();
    };
}
