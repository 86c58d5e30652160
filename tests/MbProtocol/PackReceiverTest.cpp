/*
 * Feeds byte chunks to PackReceiver::Put and checks what PeekPacket then yields: a packet, null
 * while bytes are missing, or an exception. The receiver's state lies in its buffer and in a
 * pending header, which is taken out of the buffer as soon as its 25 bytes are there; the tests
 * watch both through BufferSize and HeaderPending. Failures come in two kinds: a bad CRC or an
 * oversized payload throws before a packet exists and uses up just the header, whereas
 * BadIncomingPacket is thrown for a fully framed packet and uses up all of it. An unknown command
 * is no failure and yields a packet without a record.
 */
#include "MbProtocol/PackReceiver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "ESS/Exception.h"
#include "MbProtocol/MbProtoTestRecords.h"
#include "MbProtocol/Packet.h"
#include "Utils/Text/StringConv.h"

namespace PackReceiverTests
{
    namespace
    {
        using MbProtocol::BadIncomingPacket;
        using MbProtocol::Packet;
        using MbProtocol::PackReceiver;
        using MbProtoTest::Bytes;
        using MbProtoTest::Concat;
        using MbProtoTest::EncodeRecord;
        using MbProtoTest::WireHeader;
        using testing::EndsWith;
        using testing::HasSubstr;
        using testing::StartsWith;

        // The cmd values 0, 3 and 4 are the places of Ping, Note and Bye in Requests, and ver 1 is
        // the version the receiver accepts. The three must change along with that list.
        const WireHeader c_ping = {1, 0, 0, 0, 1};
        const WireHeader c_note = {1, 3, 0, 0, 1};
        const WireHeader c_bye = {1, 4, 0, 0, 1};

        std::string MessageOf(const ESS::BaseException& e)
        {
            // Exception messages are wide strings; UTF-8 lets the tests compare them with narrow
            // literals.
            return Utils::WstringToUtf8(e.Message());
        }

    }

    class PackReceiverFixture : public testing::Test
    {
    protected:
        void Put(const Bytes& bytes) { m_receiver.Put(MbProtoTest::ToByteArray(bytes)); }

        // Every packet complete now, in order.
        std::vector<boost::shared_ptr<Packet>> Drain()
        {
            std::vector<boost::shared_ptr<Packet>> res;
            // A null pointer ends the loop. An exception from PeekPacket is not caught here and
            // fails the calling test.
            while (boost::shared_ptr<Packet> p = m_receiver.PeekPacket())
                res.push_back(p);
            return res;
        }

        // The exception PeekPacket throws, as its message; fails when it throws none.
        template <class TException>
        std::string PeekFailure()
        {
            // Just TException is caught, so an exception of an unrelated type leaves this method
            // and fails the test; the template argument thus checks the type as well as the text.
            try
            {
                m_receiver.PeekPacket();
            }
            catch (const TException& e)
            {
                return MessageOf(e);
            }
            // ADD_FAILURE lets the function go on to its return; gtest's fatal assertions can be
            // used only in functions that return void.
            ADD_FAILURE() << "PeekPacket threw nothing";
            return std::string();
        }

        // Must be declared before m_receiver, whose initializer uses it: members are constructed
        // in the order of declaration.
        MbProtoTest::Requests m_requests;
        PackReceiver m_receiver{MbProtocol::c_protoVersion, m_requests};
    };

    namespace
    {
        // Chunk lengths that cut a stream; the last one takes the rest.
        struct ChunkPlan
        {
            const char* name;
            std::vector<std::size_t> lengths;
        };
    }

    TEST_F(PackReceiverFixture, WorkedExamplePacketIsParsedBack)
    {
        const Bytes payload = MbProtoTest::PayloadOf(MbProtoTest::Note("0123456789"));
        // Pins the payload first, so a change in the serializer stops the test here and is not
        // mistaken for a receiver error.
        ASSERT_EQ(Bytes({0x0a, 0xaa, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}), payload);
        Put(MbProtoTest::EncodePacket(c_note, payload));

        const boost::shared_ptr<Packet> p = m_receiver.PeekPacket();
        ASSERT_TRUE(p);
        EXPECT_EQ(1, p->Header().isRequest);
        EXPECT_EQ(3, p->Header().cmd.Value());
        EXPECT_EQ(0, p->Header().contextToDispatch);
        EXPECT_EQ(0, p->Header().contextToReply);
        EXPECT_EQ(1, p->Header().ver);
        EXPECT_EQ(MbProtocol::TypeKey<MbProtoTest::Note>(), p->CommandType());
        EXPECT_FALSE(p->NonTraceable());
        ASSERT_TRUE(p->As<MbProtoTest::Note>());
        EXPECT_EQ("0123456789", p->As<MbProtoTest::Note>()->m_text);
        // Despite its name PeekPacket removes the packet it returns, so a second call finds
        // nothing.
        EXPECT_FALSE(m_receiver.PeekPacket());
        EXPECT_EQ(0u, m_receiver.BufferSize());
    }

    // Each packet comes out with the chunk that holds its last byte, whatever
    // the cut; nothing is left over.
    TEST(PackReceiverChunks, PacketsComeOutWithTheirLastByte)
    {
        const Bytes first = EncodeRecord(c_ping, MbProtoTest::Ping(7));
        const Bytes second = EncodeRecord(c_note, MbProtoTest::Note("hello"));
        const Bytes third = EncodeRecord(c_bye, MbProtoTest::Bye());
        const Bytes stream = Concat({first, second, third});
        // The stream offset just past each packet. Ping(7) takes 27 bytes, so ends[0] is 27.
        const std::size_t ends[] = {first.size(), first.size() + second.size(), stream.size()};

        // Plans are written in terms of packet sizes. In "header cut in two", for example, the
        // chunks end at offsets 10 and 10 + 30 = 40, so the first header is cut after 10 bytes and
        // the second, which starts at 27, after 13.
        const std::vector<ChunkPlan> plans = {
            {"whole stream in one chunk", {stream.size()}},
            {"one byte per chunk", std::vector<std::size_t>(stream.size(), 1)},
            {"header, then payload", {25, first.size() - 25, 25, second.size() - 25, 25}},
            {"header cut in two", {10, first.size() + 3, 7}},
            {"packet plus 10 bytes of the next", {first.size() + 10, second.size() - 10, 25}},
            {"two packets, then the header-only one", {first.size() + second.size(), 25}},
            {"odd cuts", {3, 29, 1, 1, 17, 40}},
        };

        for (const ChunkPlan& plan : plans)
        {
            SCOPED_TRACE(plan.name);
            MbProtoTest::Requests requests;
            PackReceiver receiver(MbProtocol::c_protoVersion, requests);
            // For each packet, the stream range of the chunk after which it came out.
            std::vector<std::pair<std::size_t, std::size_t>> seenWith;
            std::size_t offset = 0;
            for (std::size_t i = 0; offset < stream.size(); ++i)
            {
                // The last planned length is not read: that chunk runs to the end of the stream,
                // which is why a plan may end in a rough number such as 40. The earlier lengths
                // are clamped so that a plan that is too long cannot read past the stream.
                const std::size_t length = (i + 1 < plan.lengths.size())
                                               ? std::min(plan.lengths[i], stream.size() - offset)
                                               : stream.size() - offset;
                receiver.Put(Utils::ByteArray(stream.data() + offset, length));
                // The receiver is emptied after each chunk, before the next Put, so that a packet
                // is credited to the chunk that completed it.
                while (receiver.PeekPacket())
                    seenWith.emplace_back(offset, offset + length);
                offset += length;
            }

            ASSERT_EQ(3u, seenWith.size());
            for (std::size_t k = 0; k < 3; ++k)
            {
                // The last byte of packet k is at ends[k] - 1, and it lies in the chunk [first,
                // second) exactly when first < ends[k] <= second. With "odd cuts" the first packet
                // ends at 27 and must come out with the chunk [3, 32).
                EXPECT_LT(seenWith[k].first, ends[k]) << "packet " << k;
                EXPECT_GE(seenWith[k].second, ends[k]) << "packet " << k;
            }
            EXPECT_EQ(0u, receiver.BufferSize());
            EXPECT_FALSE(receiver.HeaderPending());
        }
    }

    TEST_F(PackReceiverFixture, OneBytePerChunkYieldsOnlyWithTheLastByte)
    {
        const Bytes packet = EncodeRecord(c_ping, MbProtoTest::Ping(7));
        // Stops one byte short of the end. For this 27-byte packet the calls cover a partial
        // header up to i = 23, a complete header without payload at i = 24 and half a payload at i
        // = 25; each must yield null.
        for (std::size_t i = 0; i + 1 < packet.size(); ++i)
        {
            m_receiver.Put(Utils::ByteArray(&packet[i], 1));
            ASSERT_FALSE(m_receiver.PeekPacket()) << "byte " << i;
        }
        m_receiver.Put(Utils::ByteArray(&packet.back(), 1));
        const boost::shared_ptr<Packet> p = m_receiver.PeekPacket();
        ASSERT_TRUE(p);
        EXPECT_EQ(7, p->As<MbProtoTest::Ping>()->m_seq);
        EXPECT_EQ(0u, m_receiver.BufferSize());
    }

    TEST_F(PackReceiverFixture, TwoPacketsInOneChunkComeOutInOrder)
    {
        Put(Concat({EncodeRecord(c_ping, MbProtoTest::Ping(1)), EncodeRecord(c_ping, MbProtoTest::Ping(2))}));
        const auto packets = Drain();
        // ASSERT and not EXPECT, since the lines below index the vector.
        ASSERT_EQ(2u, packets.size());
        EXPECT_EQ(1, packets[0]->As<MbProtoTest::Ping>()->m_seq);
        EXPECT_EQ(2, packets[1]->As<MbProtoTest::Ping>()->m_seq);
        EXPECT_FALSE(m_receiver.PeekPacket());
    }

    TEST_F(PackReceiverFixture, BytesOfTheNextPacketStayBufferedWithoutPendingHeader)
    {
        const Bytes next = EncodeRecord(c_ping, MbProtoTest::Ping(2));
        // 27 + 10 bytes go in. The first packet takes 27, and the 10 that remain are too few for a
        // header, so they stay in the buffer unparsed.
        Put(Concat({EncodeRecord(c_ping, MbProtoTest::Ping(1)), Bytes(next.begin(), next.begin() + 10)}));
        EXPECT_EQ(1u, Drain().size());
        EXPECT_EQ(10u, m_receiver.BufferSize());
        EXPECT_FALSE(m_receiver.HeaderPending());
    }

    TEST_F(PackReceiverFixture, HeaderWithoutPayloadStaysPending)
    {
        const Bytes packet = EncodeRecord(c_note, MbProtoTest::Note("pending"));
        Put(Bytes(packet.begin(), packet.begin() + 25));
        EXPECT_FALSE(m_receiver.PeekPacket());
        // The header has moved from the buffer into the receiver's own state, so BufferSize is 0
        // although a packet is half received. Code that asks whether the receiver is between
        // packets has to look at both values.
        EXPECT_TRUE(m_receiver.HeaderPending());
        EXPECT_EQ(0u, m_receiver.BufferSize());

        // The payload arrives alone; the header kept from the earlier call supplies its length and
        // command.
        Put(Bytes(packet.begin() + 25, packet.end()));
        const boost::shared_ptr<Packet> p = m_receiver.PeekPacket();
        ASSERT_TRUE(p);
        EXPECT_EQ("pending", p->As<MbProtoTest::Note>()->m_text);
        EXPECT_FALSE(m_receiver.HeaderPending());
    }

    TEST_F(PackReceiverFixture, EmptyPayloadComesWithItsHeaderAsEmptyNonNullArray)
    {
        Put(EncodeRecord(c_bye, MbProtoTest::Bye()));
        const boost::shared_ptr<Packet> p = m_receiver.PeekPacket();
        ASSERT_TRUE(p);
        // Null and zero length are different states of a ByteArray, and a received packet without
        // payload must show the second.
        EXPECT_FALSE(p->Payload().IsNull());
        EXPECT_EQ(0u, p->Payload().Size());
        // The record exists even though there were no bytes to read it from, which sets a Bye
        // apart from an unknown command.
        EXPECT_TRUE(p->As<MbProtoTest::Bye>());
    }

    TEST_F(PackReceiverFixture, NullAndEmptyChunksChangeNothing)
    {
        m_receiver.Put(Utils::ByteArray());
        // The casts fix the argument types; a bare 0 could also be taken as a null pointer and
        // match another constructor.
        m_receiver.Put(Utils::ByteArray(std::size_t(0), std::uint8_t(0), std::size_t(8)));
        EXPECT_EQ(0u, m_receiver.BufferSize());
        EXPECT_FALSE(m_receiver.PeekPacket());

        // Nor do they disturb a packet around them.
        const Bytes packet = EncodeRecord(c_ping, MbProtoTest::Ping(3));
        // The cut after 5 bytes falls inside the header, so the null chunk arrives while a header
        // is incomplete.
        Put(Bytes(packet.begin(), packet.begin() + 5));
        m_receiver.Put(Utils::ByteArray());
        Put(Bytes(packet.begin() + 5, packet.end()));
        ASSERT_EQ(1u, Drain().size());
    }

    // Any flipped bit of bytes 0 to 16 or of the CRC fails the header check,
    // consumes the 25 bytes and nothing more.
    TEST(PackReceiverCrc, FlippedHeaderBitIsAMismatchThatConsumesTheHeader)
    {
        const Bytes good = EncodeRecord({1, 1, 5, 6, 1}, MbProtoTest::Volume(40, true));
        const std::size_t payloadSize = good.size() - 25;
        // Collects bits 0 to 135 and 168 to 199, 168 cases in all. Bytes 17 to 20 are left out
        // because the payload size is not under the CRC, so a flip there is not a mismatch.
        std::vector<std::size_t> bits;
        for (std::size_t bit = 0; bit < 17 * 8; ++bit)
            bits.push_back(bit);
        for (std::size_t bit = 21 * 8; bit < 25 * 8; ++bit)
            bits.push_back(bit);

        for (std::size_t bit : bits)
        {
            SCOPED_TRACE("bit " + std::to_string(bit));
            Bytes bad = good;
            // Bits count from the lowest of each byte: bit 170 is in byte 21 with mask 0x04.
            bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            // Both numbers of the message are derived from the damaged bytes. A flip in bytes 0 to
            // 16 changes actual and leaves expected alone; a flip in the CRC field does the
            // reverse. CRC-32 detects any single flipped bit, so the two differ in each case.
            const std::uint32_t actual = static_cast<std::uint32_t>(::crc32(0L, bad.data(), 17));
            const std::uint32_t expected = (std::uint32_t(bad[21]) << 24) | (std::uint32_t(bad[22]) << 16) |
                                           (std::uint32_t(bad[23]) << 8) | std::uint32_t(bad[24]);

            MbProtoTest::Requests requests;
            PackReceiver receiver(MbProtocol::c_protoVersion, requests);
            receiver.Put(MbProtoTest::ToByteArray(bad));
            // C++ takes the first handler that matches, so BadIncomingPacket has to stand before
            // the more general ESS::Exception to be told apart from it.
            try
            {
                receiver.PeekPacket();
                ADD_FAILURE() << "no exception";
            }
            catch (const BadIncomingPacket&)
            {
                ADD_FAILURE() << "a CRC mismatch is no packet failure";
            }
            catch (const ESS::Exception& e)
            {
                EXPECT_EQ("CRC code mismatch: actual(" + std::to_string(actual) + ") != expected(" +
                              std::to_string(expected) + ")",
                          MessageOf(e));
            }
            EXPECT_FALSE(receiver.HeaderPending());
            // The payload stays in the buffer, where the receiver will next look for a header.
            EXPECT_EQ(payloadSize, receiver.BufferSize());
        }
    }

    TEST_F(PackReceiverFixture, FlippedPayloadSizeBitPassesTheHeaderCheck)
    {
        Bytes packet = EncodeRecord(c_ping, MbProtoTest::Ping(9));
        // Byte 20 is the lowest byte of the big-endian size, so 2 becomes 3. This works because
        // the size is even; with an odd size the same flip would announce one byte less.
        packet[20] ^= 0x01; // one byte more announced than sent
        Put(packet);
        EXPECT_FALSE(m_receiver.PeekPacket());
        // The receiver cannot tell a wrong size from a slow sender: it holds two bytes and waits
        // for a third.
        EXPECT_TRUE(m_receiver.HeaderPending());
    }

    // A CRC-correct header that announces more than the limit is refused
    // before anything is buffered for it; the bytes after it are read as the
    // next header.
    TEST(PackReceiverLimit, OversizedPayloadIsRefusedAndConsumesOnlyTheHeader)
    {
        // The sizes are one above the limit, 268435456 and 4294967295. The last would appear as -1
        // in the message if the size were handled as a signed number.
        const std::uint32_t sizes[] = {MbProtocol::c_maxPayloadSize + 1, 0x10000000u, 0xFFFFFFFFu};
        const Bytes good = EncodeRecord(c_ping, MbProtoTest::Ping(11));
        for (std::uint32_t size : sizes)
        {
            SCOPED_TRACE(size);
            MbProtoTest::Requests requests;
            PackReceiver receiver(MbProtocol::c_protoVersion, requests);
            // No payload follows the oversized header; the next packet starts at once, so its 27
            // bytes are what must remain in the buffer.
            receiver.Put(MbProtoTest::ToByteArray(Concat({MbProtoTest::EncodeHeader(c_ping, size), good})));
            try
            {
                receiver.PeekPacket();
                ADD_FAILURE() << "no exception";
            }
            catch (const BadIncomingPacket&)
            {
                ADD_FAILURE() << "an oversized header is refused before any packet exists";
            }
            catch (const ESS::Exception& e)
            {
                // The limit is spelled out in the text, so a change of c_maxPayloadSize has to be
                // made here too.
                EXPECT_EQ("Payload size too big: actual(" + std::to_string(size) + ") > limit(4194304)", MessageOf(e));
            }
            EXPECT_FALSE(receiver.HeaderPending());
            EXPECT_EQ(good.size(), receiver.BufferSize());
            // The same receiver is used again, which shows that the refused header left no state
            // behind.
            const boost::shared_ptr<Packet> p = receiver.PeekPacket();
            ASSERT_TRUE(p);
            EXPECT_EQ(11, p->As<MbProtoTest::Ping>()->m_seq);
        }
    }

    TEST_F(PackReceiverFixture, PayloadSizeAtTheLimitIsAwaited)
    {
        EXPECT_EQ(4u * 1024 * 1024, MbProtocol::c_maxPayloadSize);
        // The limit itself is allowed: 4194304 is awaited, while 4194305 is refused in the test
        // above. Sending the header alone is enough to see this, with no need for 4 MB of data.
        Put(MbProtoTest::EncodeHeader(c_note, MbProtocol::c_maxPayloadSize));
        EXPECT_FALSE(m_receiver.PeekPacket());
        EXPECT_TRUE(m_receiver.HeaderPending());
    }

    namespace
    {
        struct RejectCase
        {
            const char* name;
            WireHeader header;
            const char* reason;
        };

        // Rows with two faults fix the order of the checks. {0, 0, 0, 0, 2} is wrong in direction
        // and version and must report the direction; {1, 5, 0, 0, 2} is wrong in version and
        // command and must report the version. Command 5 is the first number past the end of
        // Requests.
        const RejectCase c_rejectCases[] = {
            {"response at a request receiver", {0, 0, 0, 0, 1}, "Bad req/resp in packet"},
            {"response with a wrong version too", {0, 0, 0, 0, 2}, "Bad req/resp in packet"},
            {"version 2", {1, 0, 0, 0, 2}, "Bad version 2"},
            {"version -1", {1, 0, 0, 0, -1}, "Bad version -1"},
            // The header checks come before the command number.
            {"response with an unknown command", {0, 5, 0, 0, 1}, "Bad req/resp in packet"},
            {"unknown command with a wrong version", {1, 5, 0, 0, 2}, "Bad version 2"},
        };
    }

    // The packet's bytes are consumed; the next packet in the same buffer
    // comes out on the next call.
    TEST(PackReceiverChecks, BadPacketThrowsItsReasonAndTheNextOneFollows)
    {
        for (const RejectCase& c : c_rejectCases)
        {
            SCOPED_TRACE(c.name);
            MbProtoTest::Requests requests;
            PackReceiver receiver(MbProtocol::c_protoVersion, requests);
            // Both packets are in the buffer before the first call, so the second can come out
            // right only if the bad one was consumed to its exact end.
            receiver.Put(MbProtoTest::ToByteArray(
                Concat({EncodeRecord(c.header, MbProtoTest::Ping(1)), EncodeRecord(c_ping, MbProtoTest::Ping(2))})));
            try
            {
                receiver.PeekPacket();
                ADD_FAILURE() << "no exception";
            }
            catch (const BadIncomingPacket& e)
            {
                // The start and the end of the message are compared here; the packet text between
                // them is checked in full by BadPacketMessageShowsThePacket.
                EXPECT_THAT(MessageOf(e), StartsWith("Bad incoming packet PACKET "));
                EXPECT_THAT(MessageOf(e), EndsWith(std::string("; ") + c.reason));
            }
            EXPECT_FALSE(receiver.HeaderPending());
            const boost::shared_ptr<Packet> p = receiver.PeekPacket();
            ASSERT_TRUE(p);
            EXPECT_EQ(2, p->As<MbProtoTest::Ping>()->m_seq);
        }
    }

    // A newer peer's command: the framing is sound, so the packet comes out
    // with its header and payload and without a record, and the stream goes on.
    TEST(PackReceiverChecks, UnknownCommandComesOutWithoutARecordAndTheNextOneFollows)
    {
        // 5 is the first number past the list and -1 lies below it, so the lookup has to be
        // bounded on both sides.
        for (const std::int32_t cmd : {5, 1000, -1, std::numeric_limits<std::int32_t>::max()})
        {
            SCOPED_TRACE(cmd);
            MbProtoTest::Requests requests;
            PackReceiver receiver(MbProtocol::c_protoVersion, requests);
            // Arbitrary bytes will do, because without a known type nothing tries to deserialize
            // them; they must come out unchanged.
            const Bytes payload = {0x01, 0x02, 0x03};
            receiver.Put(MbProtoTest::ToByteArray(Concat(
                {MbProtoTest::EncodePacket({1, cmd, 4, 5, 1}, payload), EncodeRecord(c_ping, MbProtoTest::Ping(2))})));
            const boost::shared_ptr<Packet> unknown = receiver.PeekPacket();
            ASSERT_TRUE(unknown);
            EXPECT_EQ(cmd, unknown->Header().cmd.Value());
            EXPECT_EQ(4, unknown->Header().contextToDispatch);
            EXPECT_EQ(payload, Bytes(unknown->Payload().Data(), unknown->Payload().Data() + unknown->Payload().Size()));
            // A caller can recognize an unknown command by an empty type, by null Data() or by
            // null from As(). Code that handles packets must expect this and not dereference the
            // record unchecked.
            EXPECT_EQ("", unknown->CommandType());
            EXPECT_FALSE(unknown->Data());
            EXPECT_FALSE(unknown->As<MbProtoTest::Ping>());
            const boost::shared_ptr<Packet> next = receiver.PeekPacket();
            ASSERT_TRUE(next);
            EXPECT_EQ(2, next->As<MbProtoTest::Ping>()->m_seq);
            EXPECT_EQ(0u, receiver.BufferSize());
        }
    }

    TEST_F(PackReceiverFixture, BadPacketMessageShowsThePacket)
    {
        // Command 1 is Volume, yet the payload is that of a Ping. The version is refused before
        // the type is looked up or the payload read, so the text has no "[Volume]" and the
        // mismatched payload goes unmentioned.
        Put(EncodeRecord({1, 1, 5, -6, 2}, MbProtoTest::Ping(1)));
        EXPECT_EQ("Bad incoming packet PACKET req cmd = 1 contextToDispatch = 5 contextToReply = -6 ver = 2 "
                  "data[2] {03 01}; Bad version 2",
                  PeekFailure<BadIncomingPacket>());
    }

    TEST_F(PackReceiverFixture, LeftoverPayloadByteIsABadPacket)
    {
        Bytes payload = MbProtoTest::PayloadOf(MbProtoTest::Ping(1));
        // The header is built afterwards from the longer payload and announces 3 bytes, so the
        // framing is correct and it is the deserializer that finds the extra byte.
        payload.push_back(0x00);
        Put(MbProtoTest::EncodePacket(c_ping, payload));
        const std::string message = PeekFailure<BadIncomingPacket>();
        EXPECT_THAT(message, StartsWith("Bad incoming packet PACKET req cmd = 0 [Ping] "));
        EXPECT_THAT(message, HasSubstr("After deserialization 1 bytes left unused. Possibly wrong input data."));
        // The whole packet is gone from the buffer although its payload was refused, so the stream
        // can go on.
        EXPECT_EQ(0u, m_receiver.BufferSize());
    }

    TEST_F(PackReceiverFixture, PayloadOfAnotherTypeIsABadPacket)
    {
        // A Note payload announced as a Volume.
        Put(MbProtoTest::EncodePacket({1, 1, 0, 0, 1}, MbProtoTest::PayloadOf(MbProtoTest::Note("x"))));
        // Here the header is good and the command known, so the failure comes from reading the
        // payload and the text already carries the type name. The reason at the end is not
        // compared.
        EXPECT_THAT(PeekFailure<BadIncomingPacket>(), StartsWith("Bad incoming packet PACKET req cmd = 1 [Volume] "));
    }
}
