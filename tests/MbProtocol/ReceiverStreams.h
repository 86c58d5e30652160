#pragma once

// Byte streams for the control packet receiver, each with what the receiver
// makes of it: shared by the receiver tests and the fuzz target's seed writer.

#include <string>
#include <vector>

#include "MbProtocol/MbProtoTestRecords.h"
#include "MbProtocol/PackHeader.h"

namespace MbProtoTest
{
    struct StreamCase
    {
        const char* name;
        bool responses; // read with the response list, else the request list
        Bytes stream;
        // In order: the bare class name of each packet, "crc" and "size" for a
        // refused header, "bad" for a packet that fails its checks, "unknown"
        // for one whose command number the list does not have.
        std::vector<std::string> outcomes;
    };

    inline std::vector<StreamCase> StreamCases()
    {
        const WireHeader ping = {1, 0, 0, 0, 1};
        const WireHeader note = {1, 3, 0, 0, 1};
        const Bytes goodPing = EncodeRecord(ping, Ping(1));
        Bytes badCrc = EncodeRecord(note, Note("crc"));
        badCrc[2] ^= 0x40;
        Bytes leftover = PayloadOf(Volume(1, false));
        leftover.push_back(0xc0);

        return {
            {"worked example", false, EncodeRecord(note, Note("0123456789")), {"Note"}},
            {"every request",
             false,
             Concat({goodPing, EncodeRecord({1, 1, 2, 3, 1}, Volume(-5, true)),
                     EncodeRecord({1, 2, 0, 0, 1}, Tone("123", {"a", "b"})), EncodeRecord(note, Note("n")),
                     EncodeRecord({1, 4, 0, 0, 1}, Bye())}),
             {"Ping", "Volume", "Tone", "Note", "Bye"}},
            {"every response",
             true,
             Concat({EncodeRecord({0, 0, 0, 0, 1}, Failure(7, L"w\u00e9")), EncodeRecord({0, 1, 0, 0, 1}, Level(3)),
                     EncodeRecord({0, 2, 0, 0, 1}, Ping(2))}),
             {"Failure", "Level", "Ping"}},
            // No resynchronisation: the payload the bad header announced is read
            // as the next header, which fails in turn.
            {"bad crc", false, Concat({badCrc, goodPing}), {"crc", "crc"}},
            {"oversized",
             false,
             Concat({EncodeHeader(ping, MbProtocol::c_maxPayloadSize + 1), goodPing}),
             {"size", "Ping"}},
            {"response at requests",
             false,
             Concat({EncodeRecord({0, 0, 0, 0, 1}, Ping(1)), goodPing}),
             {"bad", "Ping"}},
            {"bad version", false, Concat({EncodeRecord({1, 0, 0, 0, 2}, Ping(1)), goodPing}), {"bad", "Ping"}},
            {"unknown command", false, Concat({EncodeRecord({1, 5, 0, 0, 1}, Ping(1)), goodPing}), {"unknown", "Ping"}},
            {"leftover byte", false, Concat({EncodePacket({1, 1, 0, 0, 1}, leftover), goodPing}), {"bad", "Ping"}},
            {"wrong payload type",
             false,
             Concat({EncodeRecord({1, 1, 0, 0, 1}, Note("v")), goodPing}),
             {"bad", "Ping"}},
            {"truncated", false, Bytes(goodPing.begin(), goodPing.end() - 1), {}},
        };
    }
}
