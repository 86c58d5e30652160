/*
 * Holds MakeHeader, ParseHeader and HeaderCrc to the wire format from two sides. One test compares
 * against a fixed byte string, which also checks the test encoder itself; the other runs a table
 * of headers through both encoders and then parses the result back. Each table row is a
 * WireHeader, which ToPackHeader turns into the type that the tested functions take.
 */
#include "MbProtocol/PackHeader.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MbProtocol/MbProtoTestRecords.h"

namespace PackHeaderTests
{
    namespace
    {
        using MbProtocol::CommandId;
        using MbProtocol::PackHeader;
        using MbProtoTest::Bytes;
        using MbProtoTest::WireHeader;

        PackHeader ToPackHeader(const WireHeader& w)
        {
            PackHeader h;
            h.isRequest = w.isRequest;
            h.cmd = CommandId(w.cmd);
            h.contextToDispatch = w.contextToDispatch;
            h.contextToReply = w.contextToReply;
            h.ver = w.ver;
            return h;
        }

        Bytes ToBytes(const MbProtocol::HeaderBytes& b)
        {
            return Bytes(b.begin(), b.end());
        }

        struct HeaderCase
        {
            const char* name;
            WireHeader header;
            std::uint32_t payloadSize;
        };

        // The rows cover zero, negative and largest values. Fields such as 0x01020304, whose four
        // bytes all differ, expose a wrong byte order that 0 or -1 would hide.
        const HeaderCase c_headerCases[] = {
            {"worked example", {1, 3, 0, 0, 1}, 12},
            {"response", {0, 5, 7, 9, 1}, 100},
            {"all zero", {0, 0, 0, 0, 0}, 0},
            {"negative fields", {-1, -1, INT32_MIN, -2, -3}, 1},
            {"largest fields", {127, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, 0xFFFFFFFFu},
            {"request flag 2", {2, 1, 0x01020304, 0x0a0b0c0d, 2}, 0x00010000},
        };
    }

    TEST(PackHeader, WorkedExampleHasTheDocumentedBytes)
    {
        // Bytes 17 to 20 are the payload size, 0x0C = 12, and the last four are the CRC, the same
        // 0x848466A6 that HeaderCrc must return below.
        const Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x84, 0x84, 0x66, 0xA6};
        EXPECT_EQ(expected, MbProtoTest::EncodeHeader({1, 3, 0, 0, 1}, 12));
        EXPECT_EQ(expected, ToBytes(MbProtocol::MakeHeader(ToPackHeader({1, 3, 0, 0, 1}), 12)));
        EXPECT_EQ(0x848466A6u, MbProtocol::HeaderCrc(ToPackHeader({1, 3, 0, 0, 1})));
        EXPECT_EQ(25u, MbProtocol::HeaderSize());
    }

    TEST(PackHeader, MakeHeaderWritesTheWireTableAndParsesBack)
    {
        for (const HeaderCase& c : c_headerCases)
        {
            SCOPED_TRACE(c.name);
            const MbProtocol::HeaderBytes bytes = MbProtocol::MakeHeader(ToPackHeader(c.header), c.payloadSize);
            const Bytes golden = MbProtoTest::EncodeHeader(c.header, c.payloadSize);
            EXPECT_EQ(golden, ToBytes(bytes));

            const MbProtocol::StreamPackHeader parsed = MbProtocol::ParseHeader(bytes);
            EXPECT_EQ(c.header.isRequest, parsed.isRequest);
            EXPECT_EQ(c.header.cmd, parsed.cmd.Value());
            EXPECT_EQ(c.header.contextToDispatch, parsed.contextToDispatch);
            EXPECT_EQ(c.header.contextToReply, parsed.contextToReply);
            EXPECT_EQ(c.header.ver, parsed.ver);
            EXPECT_EQ(c.payloadSize, parsed.payloadSize);
            // The CRC is recomputed from the parsed fields, so a field parsed wrongly would also
            // show up here.
            EXPECT_EQ(MbProtocol::HeaderCrc(parsed), parsed.headerCrc);
        }
    }
}
