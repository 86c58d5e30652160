/*
 * Checks the packet format and the stream parser from both sides: packets built by hand in PktWire
 * are compared byte for byte with what StlPacketSerializer writes, and are fed to a parser to see
 * what it reads back. Each check of a stream uses a parser of its own, because the parser carries
 * unfinished bytes from one call to the next, and it follows the packet returned, the count of
 * skipped bytes and the bytes still buffered. PktWire can also write wrong CRCs and sizes, which
 * drive the parser's resynchronisation. The remaining tests cover the memory held while a packet
 * arrives, the independence of buffered bytes from the caller's array, Reset, and the fatal checks
 * on bad arguments.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "SessTranspLayer/StlPacket.h"
#include "Support/FatalText.h"
#include "Support/HeapInUse.h"
#include "Utils/Memory/ByteArray.h"

namespace
{
    using SessTranspLayer::StlCmd;
    using SessTranspLayer::StlPacket;
    using SessTranspLayer::StlPacketSerializer;
    using Bytes = std::vector<std::uint8_t>;

    // The wire format written independently of the product: big-endian
    // fields and zlib's crc32.
    struct PktWire
    {
        // Every byte of this default differs from the others, so a swapped or shifted byte shows
        // up in a comparison.
        std::uint64_t srcId = 0x0102030405060708;
        std::uint32_t sessionId = 77;
        std::uint16_t num = 3;
        std::uint16_t cmd = StlCmd::cmdData;
        Bytes data;
        // Overrides of what a correct writer puts there.
        bool keepDataCrc = false;
        // Used only when keepDataCrc is set; likewise dataSize needs keepDataSize. Setting the
        // value alone changes nothing on the wire.
        std::uint32_t dataCrc = 0;
        bool keepDataSize = false;
        std::uint32_t dataSize = 0;
        // Zero leaves the header CRC correct; each set bit flips the same bit of the CRC written.
        std::uint32_t headerCrcXor = 0;

        // Appends the low size bytes of v, highest first, and drops anything above them: Put(out,
        // 77, 4) appends 00 00 00 4D.
        static void Put(Bytes& out, std::uint64_t v, int size)
        {
            for (int i = size - 1; i >= 0; --i)
                out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }

        static std::uint32_t Crc(const std::uint8_t* p, std::size_t n)
        {
            return static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(n)));
        }

        // The overrides go in before the header CRC is taken, so a packet with a false size or
        // data CRC still has a valid header CRC. Only headerCrcXor breaks that one, which lets a
        // test aim at a single check of the parser.
        Bytes Encode() const
        {
            Bytes out;
            Put(out, 0x45006FA9, 4);
            Put(out, srcId, 8);
            Put(out, sessionId, 4);
            Put(out, num, 2);
            Put(out, cmd, 2);
            Put(out, keepDataSize ? dataSize : data.size(), 4);
            // Without data the field is zero unless overridden; with data the CRC covers the data
            // alone, not the header.
            Put(out, keepDataCrc ? dataCrc : (data.empty() ? 0 : Crc(data.data(), data.size())), 4);
            // Exactly 28 bytes are in out here (4 + 8 + 4 + 2 + 2 + 4 + 4), so the CRC covers
            // every header field before itself. A field added or moved above must change this
            // count and the offsets 24 and 28 in ExpectPacketIs.
            Put(out, Crc(out.data(), 28) ^ headerCrcXor, 4);
            out.insert(out.end(), data.begin(), data.end());
            return out;
        }
    };

    // Data without the magic's first byte, so that no false magic appears in it.
    Bytes PktData(std::size_t size, std::uint8_t seed = 1)
    {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i)
        {
            // The cast wraps at 256, so longer data does reach 0x45: with seed 1, index 156 gives
            // 1 + 1092 = 1093, which is 0x45 modulo 256 and becomes 0x46.
            const auto b = static_cast<std::uint8_t>(seed + i * 7);
            data[i] = (b == 0x45) ? 0x46 : b;
        }
        return data;
    }

    Utils::ByteArray PktArray(const Bytes& bytes)
    {
        return Utils::ByteArray(bytes.data(), bytes.size(), 0);
    }

    Bytes PktBytes(const Utils::ByteArray& ba)
    {
        // An empty array returns early, so its data pointer is never used.
        if (ba.IsEmpty())
            return Bytes();
        return Bytes(ba.Data(), ba.Data() + ba.Size());
    }

    Bytes PktJoin(std::initializer_list<Bytes> parts)
    {
        Bytes out;
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // Takes the half-open range from..to, so slices (0, n) and (n, size) join without overlap. The
    // bounds are not checked; callers keep from <= to <= b.size().
    Bytes PktSlice(const Bytes& b, std::size_t from, std::size_t to)
    {
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
    }

    std::uint32_t PktGet32(const Bytes& b, std::size_t at)
    {
        // Each byte is widened to unsigned before its shift; a plain byte would be promoted to
        // signed int, where a value of 0x80 or more shifted by 24 does not fit.
        return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
               b[at + 3];
    }

    // Compares a packet from the parser with its description, then serializes it again and expects
    // the same wire bytes. The description may override the data CRC, but not the data size or the
    // header CRC, because the size is compared with the real data and the header CRC is calculated
    // anew when serializing.
    void ExpectPacketIs(const StlPacket& p, const PktWire& w)
    {
        const Bytes wire = w.Encode();
        EXPECT_EQ(p.m_magic, 0x45006FA9u);
        EXPECT_EQ(p.m_srcId, w.srcId);
        EXPECT_EQ(p.m_sessionId, w.sessionId);
        EXPECT_EQ(p.m_num, w.num);
        EXPECT_EQ(p.m_cmd, w.cmd);
        EXPECT_EQ(p.m_dataSize, w.data.size());
        // Read from the encoded bytes instead of calculated, so an overridden CRC is expected
        // exactly as it was sent.
        EXPECT_EQ(p.m_dataCrc, PktGet32(wire, 24));
        EXPECT_EQ(p.m_headerCrc, PktGet32(wire, 28));
        EXPECT_EQ(PktBytes(p.m_data), w.data);
        EXPECT_EQ(StlPacketSerializer::Serialize(p).Size(), wire.size());
        EXPECT_EQ(PktBytes(StlPacketSerializer::Serialize(p)), wire);
    }

    TEST(StlPacketTest, SerializeWritesTheKnownHeaderBytes)
    {
        const StlPacket ping(0x0102030405060708, 77, 3, StlCmd::cmdPing, Utils::ByteArray());
        // Literal bytes hold the format fixed without relying on PktWire. After the magic and the
        // source id come 00 00 00 4D for session 77, 00 03 for the number and 00 04 for the
        // command; size and data CRC are zero, and the last four bytes are the header CRC.
        const Bytes pingWire = {0x45, 0x00, 0x6F, 0xA9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x00, 0x00, 0x00, 0x4D, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0xF9, 0x83, 0x05};
        EXPECT_EQ(PktBytes(StlPacketSerializer::Serialize(ping)), pingWire);

        const Bytes data = {0x10, 0x20, 0x30};
        const StlPacket withData(0x0102030405060708, 77, 4, StlCmd::cmdData, PktArray(data));
        // Here the size field is 3, both CRCs are filled in, and the three data bytes follow
        // directly after the 32-byte header.
        const Bytes dataWire = {0x45, 0x00, 0x6F, 0xA9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                0x00, 0x00, 0x00, 0x4D, 0x00, 0x04, 0x00, 0x06, 0x00, 0x00, 0x00, 0x03,
                                0x50, 0x3A, 0x6E, 0x6C, 0x6D, 0x1F, 0xC0, 0x6E, 0x10, 0x20, 0x30};
        EXPECT_EQ(PktBytes(StlPacketSerializer::Serialize(withData)), dataWire);
    }

    // Every command with data of 0, 1 and many bytes: the constructor's fields,
    // the wire bytes, and a fresh parser's packet from them.
    TEST(StlPacketTest, EveryCommandAndDataSizeRoundTrips)
    {
        const StlCmd::EnumType commands[] = {StlCmd::cmdConnect, StlCmd::cmdConnected, StlCmd::cmdDisc,
                                             StlCmd::cmdDisconnected, StlCmd::cmdPing, StlCmd::cmdPong,
                                             StlCmd::cmdData, StlCmd::nonInitialize};
        const std::size_t sizes[] = {0, 1, 20000};
        for (StlCmd::EnumType cmd : commands)
        {
            for (std::size_t size : sizes)
            {
                SCOPED_TRACE("cmd " + std::to_string(cmd) + ", size " + std::to_string(size));
                PktWire w;
                // The fields sit near the top of their ranges and differ per command, so sign
                // extension or truncation would show. For cmdPing, which is 4, they are
                // 0xFEDCBA987654320C, 0x80000005 and 0xFFFB.
                w.srcId = 0xFEDCBA9876543210 - cmd;
                w.sessionId = 0x80000001u + cmd;
                w.num = static_cast<std::uint16_t>(0xFFFF - cmd);
                w.cmd = static_cast<std::uint16_t>(cmd);
                w.data = PktData(size, static_cast<std::uint8_t>(cmd));

                const Utils::ByteArray data = size == 0 ? Utils::ByteArray() : PktArray(w.data);
                const StlPacket p(w.srcId, w.sessionId, w.num, cmd, data);
                EXPECT_EQ(p.m_dataSize, size);
                // The constructor leaves the header CRC at zero; Serialize calculates it while
                // writing, as the comparison with w.Encode() below shows. A parsed packet, in
                // contrast, carries the CRC that was received.
                EXPECT_EQ(p.m_headerCrc, 0u);
                if (size == 0)
                    EXPECT_EQ(p.m_dataCrc, 0u);
                else
                    EXPECT_EQ(p.m_data.Data(), data.Data()) << "the data block is shared";
                const Utils::ByteArray raw = StlPacketSerializer::Serialize(p);
                EXPECT_EQ(PktBytes(raw), w.Encode());
                // Equal capacity and size mean the output block was made at its final size, with
                // no spare room.
                EXPECT_EQ(raw.Capacity(), raw.Size());

                StlPacketSerializer parser;
                const auto r = parser.ProcessData(raw);
                ASSERT_TRUE(r.m_packet);
                EXPECT_EQ(r.m_skipped, 0u);
                EXPECT_EQ(parser.BufferedSize(), 0u);
                ExpectPacketIs(*r.m_packet, w);
            }
        }
    }

    TEST(StlPacketTest, LogStringNamesTheCommandOrItsNumber)
    {
        struct Case
        {
            std::uint16_t cmd;
            std::uint32_t sessionId;
            std::uint16_t num;
            std::size_t size;
            std::string text;
        };
        const Case cases[] = {
            {StlCmd::cmdPing, 77, 3, 0, "Cmd:cmdPing, SessionId:77, num:3, sz:0"},
            {StlCmd::cmdData, 4294967295u, 65535, 10, "Cmd:cmdData, SessionId:4294967295, num:65535, sz:10"},
            {StlCmd::nonInitialize, 0, 0, 1, "Cmd:nonInitialize, SessionId:0, num:0, sz:1"},
            // Received values outside the table: named by number, never a throw.
            {8, 1, 2, 0, "Cmd:8, SessionId:1, num:2, sz:0"},
            {0xFFFF, 1, 2, 0, "Cmd:65535, SessionId:1, num:2, sz:0"},
        };
        for (const Case& c : cases)
        {
            // The packet comes out of a parser, not the constructor, which also shows that a
            // command number outside the table does not make the parser reject it.
            PktWire w;
            w.cmd = c.cmd;
            w.sessionId = c.sessionId;
            w.num = c.num;
            w.data = PktData(c.size);
            StlPacketSerializer parser;
            const auto r = parser.ProcessData(PktArray(w.Encode()));
            ASSERT_TRUE(r.m_packet) << c.text;
            EXPECT_EQ(r.m_packet->ToLogString(), c.text);
        }
        EXPECT_EQ(SessTranspLayer::StlCmdName(StlCmd::cmdConnected), "cmdConnected");
        EXPECT_EQ(SessTranspLayer::StlCmdName(1234), "1234");
    }

    // A packet cut at any point comes out of the call that delivers its last
    // byte, whole, with nothing skipped.
    TEST(StlPacketParserTest, PacketSplitAtEveryByteComesOutWhole)
    {
        for (std::size_t size : {std::size_t(0), std::size_t(5)})
        {
            PktWire w;
            w.data = PktData(size);
            const Bytes wire = w.Encode();
            // The cut runs from 1 to size - 1, so neither part is empty; ProcessData treats an
            // empty chunk as fatal.
            for (std::size_t cut = 1; cut < wire.size(); ++cut)
            {
                SCOPED_TRACE("size " + std::to_string(size) + ", cut at " + std::to_string(cut));
                StlPacketSerializer parser;
                const auto first = parser.ProcessData(PktArray(PktSlice(wire, 0, cut)));
                EXPECT_FALSE(first.m_packet);
                EXPECT_EQ(first.m_skipped, 0u);
                EXPECT_EQ(parser.BufferedSize(), cut);
                // A whole header has the packet's block made.
                EXPECT_EQ(parser.HeldSize(), cut < StlPacket::c_headerSize ? cut : wire.size());
                const auto second = parser.ProcessData(PktArray(PktSlice(wire, cut, wire.size())));
                ASSERT_TRUE(second.m_packet);
                EXPECT_EQ(second.m_skipped, 0u);
                EXPECT_EQ(parser.BufferedSize(), 0u);
                EXPECT_EQ(parser.HeldSize(), 0u);
                ExpectPacketIs(*second.m_packet, w);
            }

            // The same packet across as many calls as it has bytes, so the parser has to resume in
            // every state, not just once.
            StlPacketSerializer byteByByte;
            for (std::size_t i = 0; i < wire.size(); ++i)
            {
                const auto r = byteByByte.ProcessData(PktArray(PktSlice(wire, i, i + 1)));
                EXPECT_EQ(r.m_skipped, 0u);
                ASSERT_EQ(bool(r.m_packet), i + 1 == wire.size()) << "byte " << i;
            }
        }
    }

    // Streams fed chunk by chunk: what each call returns, and what stays buffered.
    TEST(StlPacketParserTest, StreamsYieldTheExpectedPacketsAndSkips)
    {
        // Sizes on the wire, header included, are 72 for a, 32 for b, 33 for c and 332 for d; the
        // counts in the table below follow from them. The numbers 10 to 13 tell the packets apart.
        PktWire a;
        a.num = 10;
        a.data = PktData(40, 3);
        PktWire b;
        b.num = 11;
        b.cmd = StlCmd::cmdPing;
        PktWire c;
        c.num = 12;
        c.data = PktData(1, 9);
        PktWire d;
        d.num = 13;
        d.data = PktData(300, 5);
        const Bytes pa = a.Encode();
        const Bytes pb = b.Encode();
        const Bytes pc = c.Encode();
        const Bytes pd = d.Encode();

        PktWire badHeader = a;
        badHeader.headerCrcXor = 0x00000100;
        // The header is valid here, so the damage can be noticed only once all 40 data bytes have
        // arrived.
        PktWire badData = a;
        badData.keepDataCrc = true;
        badData.dataCrc = 0x12345678;
        PktWire noDataOddCrc = b;
        noDataOddCrc.keepDataCrc = true;
        noDataOddCrc.dataCrc = 0xDEADBEEF;
        PktWire hugeSize = b;
        hugeSize.keepDataSize = true;
        // Adding the 32-byte header to this size in 32 bits would wrap round to 16, which looks
        // like a packet that is already complete. The parser has to refuse it by its size.
        hugeSize.dataSize = 0xFFFFFFF0;
        PktWire atLimit = b;
        atLimit.keepDataSize = true;
        // The limit itself is still allowed and one more is not; the two packets pin both sides of
        // that comparison.
        atLimit.dataSize = StlPacketSerializer::c_maxDataSize;
        PktWire overLimit = b;
        overLimit.keepDataSize = true;
        overLimit.dataSize = StlPacketSerializer::c_maxDataSize + 1;
        PktWire longer = a;
        longer.data = PktData(100);

        const Bytes junk100(100, 0x11);
        // Holds the first three bytes of the magic followed by a wrong fourth, so a search that
        // accepts a partial match, or stops at the first 0x45, fails.
        const Bytes junk5 = {0x00, 0x45, 0x00, 0x6F, 0x01};
        // One byte short, 71 of 72. When b follows, its first byte completes the announced size
        // and the data CRC fails. The parser must then search on from inside the failed packet:
        // dropping all 72 bytes would take b's first byte along, whereas the table expects 71
        // skipped and b delivered.
        const Bytes truncatedA = PktSlice(pa, 0, pa.size() - 1);
        const Bytes hugeHeader = hugeSize.Encode();
        const Bytes overHeader = overLimit.Encode();

        // One step on a parser and what it must report. The skipped count covers this call alone
        // and leaves out the bytes of a returned packet.
        struct Call
        {
            Bytes chunk; // empty: ProcessBuffered, no new chunk
            const PktWire* packet; // nullptr: none expected
            std::size_t skipped;
            std::size_t bufferedAfter;
        };
        struct Case
        {
            const char* name;
            std::vector<Call> calls;
        };
        // A call returns at most one packet and leaves the bytes behind it unexamined: with a,
        // junk and b in one chunk, the first call skips 0 and keeps 5 + 32 bytes, and the next
        // skips the 5. When no magic is found the last three bytes stay, since they may begin one:
        // 100 junk bytes give 97 skipped and 3 kept, and one more byte gives 1 skipped and 3 kept.
        // A size at the limit makes the parser wait, so b behind it counts as data and 64 bytes
        // stay buffered.
        const Case cases[] = {
            {"one byte", {{{0x45}, nullptr, 0, 1}}},
            {"three bytes", {{{0x45, 0x00, 0x6F}, nullptr, 0, 3}}},
            {"two then two of a magic", {{{0x45, 0x00}, nullptr, 0, 2}, {{0x6F, 0xA9}, nullptr, 0, 4}}},
            {"junk keeps its last three bytes",
             {{junk100, nullptr, 97, 3}, {{0x22}, nullptr, 1, 3}}},
            {"magic completed across chunks",
             {{PktJoin({Bytes(97, 0x11), PktSlice(pa, 0, 3)}), nullptr, 97, 3},
              {PktSlice(pa, 3, pa.size()), &a, 0, 0}}},
            {"junk before a packet", {{PktJoin({junk5, pa}), &a, 5, 0}}},
            {"junk between packets",
             {{PktJoin({pa, junk5, pb}), &a, 0, junk5.size() + pb.size()}, {{0x01}, &b, 5, 1}}},
            {"two packets in one chunk, the second on one more byte",
             {{PktJoin({pa, pb}), &a, 0, pb.size()}, {{0x01}, &b, 0, 1}}},
            {"several packets in one chunk",
             {{PktJoin({pa, pb, pc}), &a, 0, pb.size() + pc.size()},
              {pd, &b, 0, pc.size() + pd.size()},
              {{0x01}, &c, 0, pd.size() + 1},
              {{0x02}, &d, 0, 2}}},
            {"several packets in one chunk, taken without another chunk",
             {{PktJoin({pa, pb, pc}), &a, 0, pb.size() + pc.size()},
              {{}, &b, 0, pc.size()},
              {{}, &c, 0, 0},
              {{}, nullptr, 0, 0}}},
            {"junk between buffered packets is skipped by the call that finds the second",
             {{PktJoin({pa, junk5, pb, junk5}), &a, 0, 2 * junk5.size() + pb.size()},
              {{}, &b, junk5.size(), junk5.size()},
              {{}, nullptr, 2, 3},
              {{}, nullptr, 0, 3}}},
            {"buffered packet followed by an unfinished one",
             {{PktJoin({pa, PktSlice(pd, 0, 40)}), &a, 0, 40},
              {{}, nullptr, 0, 40},
              {PktSlice(pd, 40, pd.size()), &d, 0, 0}}},
            {"unfinished packet whose last bytes come with the next packet",
             {{PktSlice(pd, 0, 40), nullptr, 0, 40},
              {PktJoin({PktSlice(pd, 40, pd.size()), pb}), &d, 0, pb.size()},
              {{}, &b, 0, 0}}},
            {"nothing buffered", {{{}, nullptr, 0, 0}}},
            {"bad header CRC, then a packet", {{PktJoin({badHeader.Encode(), pb}), &b, pa.size(), 0}}},
            {"bad data CRC, then a packet", {{PktJoin({badData.Encode(), pb}), &b, pa.size(), 0}}},
            {"no data: the data CRC field is not examined", {{noDataOddCrc.Encode(), &noDataOddCrc, 0, 0}}},
            {"announced data never arrives", {{PktSlice(longer.Encode(), 0, 100), nullptr, 0, 100}}},
            {"truncated packet, then a packet",
             {{truncatedA, nullptr, 0, truncatedA.size()}, {pb, &b, truncatedA.size(), 0}}},
            {"header beyond the size limit, then a packet",
             {{PktJoin({hugeHeader, pb}), &b, hugeHeader.size(), 0}}},
            {"one byte beyond the limit is skipped", {{PktJoin({overHeader, pb}), &b, overHeader.size(), 0}}},
            {"a size at the limit is waited for",
             {{PktJoin({atLimit.Encode(), pb}), nullptr, 0, 32 + pb.size()}}},
        };
        for (const Case& tc : cases)
        {
            SCOPED_TRACE(tc.name);
            // One parser serves all calls of a case, since the expected counts depend on what
            // earlier calls left behind.
            StlPacketSerializer parser;
            int index = 0;
            for (const Call& call : tc.calls)
            {
                SCOPED_TRACE("call " + std::to_string(index++));
                // An empty chunk has to go to ProcessBuffered, because ProcessData would end the
                // process on it.
                const auto r = call.chunk.empty() ? parser.ProcessBuffered() : parser.ProcessData(PktArray(call.chunk));
                EXPECT_EQ(r.m_skipped, call.skipped);
                EXPECT_EQ(parser.BufferedSize(), call.bufferedAfter);
                // Has to be an ASSERT: the packet is dereferenced below, and after a mismatch the
                // later calls of the case would mean nothing.
                ASSERT_EQ(bool(r.m_packet), call.packet != nullptr);
                if (call.packet != nullptr)
                    ExpectPacketIs(*r.m_packet, *call.packet);
            }
        }
    }

    // A packet larger than the connection's slice size is not limited by it.
    TEST(StlPacketParserTest, PacketSlicedForSendingIsJoined)
    {
        const StlPacket sent(5, 6, 7, StlCmd::cmdData, PktArray(PktData(10000)));
        const Utils::ByteArray raw = StlPacketSerializer::Serialize(sent);
        // 10000 data bytes and the 32-byte header, cut into 4096, 4096 and 1840.
        ASSERT_EQ(raw.Size(), 10032u);
        const std::vector<Utils::ByteArray> slices = raw.SplitBySize(4096);
        ASSERT_EQ(slices.size(), 3u);

        StlPacketSerializer parser;
        EXPECT_FALSE(parser.ProcessData(slices[0]).m_packet);
        EXPECT_FALSE(parser.ProcessData(slices[1]).m_packet);
        const auto r = parser.ProcessData(slices[2]);
        ASSERT_TRUE(r.m_packet);
        EXPECT_EQ(r.m_skipped, 0u);
        EXPECT_EQ(PktBytes(r.m_packet->m_data), PktData(10000));
    }

    // A packet that comes in many slices is held in one block of exactly
    // its data size and handed out in it: the parser never holds more than
    // the packet, and nothing once it is out. (A buffer grown by doubling
    // held up to twice the packet, and the packet's data was one more copy.)
    TEST(StlPacketParserTest, PacketInSlicesTakesNoMoreThanItsSize)
    {
        PktWire w;
        w.data = PktData(1 << 20);
        // 1048608 bytes in pieces of 1400 make 750 slices, the last with only 8 bytes. Growth in
        // steps would therefore show in the peak.
        const std::vector<Utils::ByteArray> slices = PktArray(w.Encode()).SplitBySize(1400);
        // What an allocator adds to a block this large: a few pages (glibc's
        // one, ThreadSanitizer's two), far below what a doubled buffer took.
        constexpr std::size_t c_slack = 16384;

        StlPacketSerializer parser;
        // Taken after the slices and the parser exist, so that their memory does not count against
        // the packet.
        const std::size_t before = HeapInUse();
        std::size_t most = 0;
        boost::optional<StlPacket> packet;
        for (const Utils::ByteArray& slice : slices)
        {
            auto r = parser.ProcessData(slice);
            // The inner minimum keeps the unsigned difference from wrapping when less heap is in
            // use than at the start; the result is then 0. Measuring after each slice catches a
            // peak that is gone again by the end.
            most = std::max(most, HeapInUse() - std::min(before, HeapInUse()));
            if (r.m_packet)
                packet = std::move(r.m_packet);
        }
        // The packet is still alive here, so one block of its size is expected; a second copy left
        // in the parser would add another 1 MiB and exceed the slack.
        const std::size_t kept = HeapInUse() - std::min(before, HeapInUse());
        ASSERT_TRUE(packet);
        EXPECT_LE(most, w.data.size() + c_slack);
        EXPECT_LE(kept, w.data.size() + c_slack);
        // The block holds the data alone, without the header or spare room.
        EXPECT_EQ(packet->m_data.Capacity(), w.data.size());
        EXPECT_EQ(parser.BufferedSize(), 0u);
        ExpectPacketIs(*packet, w);
    }

    TEST(StlPacketParserTest, ResetDropsTheUnfinishedPacket)
    {
        PktWire w;
        w.data = PktData(20);
        const Bytes wire = w.Encode();
        const Bytes secondHalf = PktSlice(wire, wire.size() / 2, wire.size());
        // The wire is 52 bytes and this half holds 26, including calculated CRC bytes that PktData
        // has no say in. A 0x45 among them could start a magic and change the skip count expected
        // below.
        ASSERT_EQ(std::count(secondHalf.begin(), secondHalf.end(), 0x45), 0);

        StlPacketSerializer parser;
        // Reset on a parser that has received nothing must be harmless too.
        parser.Reset();
        EXPECT_EQ(parser.BufferedSize(), 0u);
        EXPECT_FALSE(parser.ProcessData(PktArray(PktSlice(wire, 0, wire.size() / 2))).m_packet);
        parser.Reset();
        EXPECT_EQ(parser.BufferedSize(), 0u);
        const auto r = parser.ProcessData(PktArray(secondHalf));
        EXPECT_FALSE(r.m_packet);
        // With the first half forgotten, the rest is junk: 23 of its 26 bytes are skipped and the
        // last three stay, as a magic might start there.
        EXPECT_EQ(r.m_skipped, secondHalf.size() - 3);

        // After a reset the stream starts afresh.
        parser.Reset();
        // Zero skipped shows that Reset also dropped those three kept bytes; otherwise they would
        // be counted here.
        const auto again = parser.ProcessData(PktArray(wire));
        ASSERT_TRUE(again.m_packet);
        EXPECT_EQ(again.m_skipped, 0u);
    }

    // The parser may keep the caller's chunk without copying it; the caller
    // writing into its array afterwards must not change the buffered bytes,
    // nor the received data change the caller's.
    TEST(StlPacketParserTest, CallerWritingItsChunkLeavesBufferedBytesAlone)
    {
        PktWire w;
        w.data = PktData(64);
        const Bytes wire = w.Encode();

        StlPacketSerializer parser;
        // 50 of 96 bytes: the whole header and 18 data bytes, so the overwrite comes while a
        // packet is half received. Were the parser still reading the caller's array, the data CRC
        // would fail and no packet would come out.
        Utils::ByteArray chunk = PktArray(PktSlice(wire, 0, 50));
        EXPECT_FALSE(parser.ProcessData(chunk).m_packet);
        std::fill(chunk.Data(), chunk.Data() + chunk.Size(), 0x00);

        Utils::ByteArray whole = PktArray(PktSlice(wire, 50, wire.size()));
        const auto r = parser.ProcessData(whole);
        ASSERT_TRUE(r.m_packet);
        ExpectPacketIs(*r.m_packet, w);

        // Now the whole packet arrives in one chunk and is returned before the overwrite, so it is
        // the data of the returned packet that must not follow the caller's array.
        Utils::ByteArray again = PktArray(wire);
        const auto r2 = parser.ProcessData(again);
        ASSERT_TRUE(r2.m_packet);
        std::fill(again.Data(), again.Data() + again.Size(), 0x00);
        EXPECT_EQ(PktBytes(r2.m_packet->m_data), w.data);
    }

    TEST(StlPacketDeathTest, SerializeOfInconsistentDataSizeIsFatal)
    {
        StlPacket p(1, 2, 3, StlCmd::cmdData, PktArray(PktData(10)));
        // The constructor set this to 10 from the data; changing the public field alone makes size
        // and data disagree.
        p.m_dataSize = 11;
        EXPECT_DEATH(StlPacketSerializer::Serialize(p), FatalText("p.m_data.Size() == p.m_dataSize"));
    }

    TEST(StlPacketDeathTest, EmptyChunkIsFatal)
    {
        StlPacketSerializer parser;
        // The death check runs the call in a child process, so the parser here survives and can be
        // used for the second check.
        EXPECT_DEATH(parser.ProcessData(Utils::ByteArray()), FatalText("!data.IsEmpty()"));
        // An array built with a size of zero must be refused just like a default one.
        EXPECT_DEATH(parser.ProcessData(Utils::ByteArray(std::size_t(0), std::uint8_t(0), 8)),
                     FatalText("!data.IsEmpty()"));
    }
}
