/*
 * Exercises the byte ring and the header check of a shared memory segment in ordinary process
 * memory, with no real segment created. The ring tests plant raw offsets through PlainRing, move
 * bytes through Buff objects made over the same words, then compare the raw offsets or the bytes
 * that came out. A Buff works from a snapshot of the offsets, so the tests call Load before they
 * rely on its counts. One test puts writer and reader on two threads, and the last runs the header
 * check over a table of segment images.
 */
#include "QtSharedMemTransp/Segment.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtSharedMemTransp/SegmentImages.h"
#include "Support/FatalText.h"

namespace SharedMemSegmentTests
{
    using QtSharedMemTransp::Buff;
    using QtSharedMemTransp::Fault;
    namespace Segment = QtSharedMemTransp::Segment;

    // Cuts each wide character down to one char, which keeps the text intact only for ASCII, as
    // the fault messages compared here are.
    std::string Narrow(std::wstring const& text) { return std::string(text.begin(), text.end()); }

    // An empty array becomes an empty string without reaching the conversion; reading an empty
    // ring gives a null array, so callers may pass that straight in.
    std::string Text(Utils::ByteArray const& bytes)
    {
        return bytes.IsEmpty() ? std::string() : Utils::ByteArrayToString(bytes);
    }

    // One ring laid out as in a segment: two offset words, then the data,
    // in word-aligned storage.
    class PlainRing
    {
    public:
        // size / 4 rounds down and the extra word covers the remainder: size 61 gets 15 + 1 data
        // words, 64 bytes. The words start at zero, so the ring starts empty.
        explicit PlainRing(std::uint32_t size) : m_words(2 + size / 4 + 1, 0), m_size(size) {}

        std::uint8_t* Offsets() { return reinterpret_cast<std::uint8_t*>(m_words.data()); }
        // Every call gives a separate Buff with its own snapshot over the same words, so a writer
        // and a reader meet only through the stored offsets. The name L"A" is what fault texts
        // show as "ring A".
        Buff Make() { return Buff(Offsets(), m_size, L"A"); }

        void SetOffsets(std::uint32_t write, std::uint32_t read)
        {
            Segment::StoreWord(Offsets(), 0, write);
            Segment::StoreWord(Offsets(), 4, read);
        }

        // Reads the stored word itself, past any snapshot, so a test sees what the other side
        // would see.
        std::uint32_t Write() { return Segment::LoadWord(Offsets(), 0); }
        std::uint32_t Read() { return Segment::LoadWord(Offsets(), 4); }

    private:
        std::vector<std::uint32_t> m_words;
        const std::uint32_t m_size;
    };

    // Values wrap past 255 to 0, so a long run repeats every 256 bytes.
    std::vector<std::uint8_t> Counting(std::size_t count, std::uint8_t first = 1)
    {
        std::vector<std::uint8_t> res(count);
        for (std::size_t i = 0; i < count; ++i)
            res[i] = static_cast<std::uint8_t>(first + i);
        return res;
    }

    // From every start position (so also across the end of the data), a ring
    // of size N takes N - 1 bytes, then has no room, and gives them back in
    // order; both offsets end where the bytes ended, wrapped to 0 at the end.
    TEST(SharedMemBuff, RingOfSizeNHoldsNMinusOneBytesFromAnyStart)
    {
        for (std::uint32_t size : {2u, 5u, 16u})
        {
            for (std::uint32_t start = 0; start < size; ++start)
            {
                SCOPED_TRACE(testing::Message() << "size " << size << " start " << start);
                PlainRing ring(size);
                // Equal offsets mean an empty ring wherever they stand. That is why one byte
                // always stays free: a full ring would otherwise look empty.
                ring.SetOffsets(start, start);
                Buff writer = ring.Make();
                Buff reader = ring.Make();
                ASSERT_FALSE(writer.Load());
                EXPECT_EQ(size - 1, writer.BytesForWrite());
                const std::vector<std::uint8_t> bytes = Counting(size - 1);
                writer.Write(bytes.data(), size - 1);
                ASSERT_FALSE(writer.Load());
                EXPECT_EQ(0u, writer.BytesForWrite());

                ASSERT_FALSE(reader.Load());
                EXPECT_EQ(size - 1, reader.BytesForRead());
                const Utils::ByteArray got = reader.Read();
                EXPECT_EQ(std::string(bytes.begin(), bytes.end()), Text(got));
                // With size 5 and start 3, the four bytes go to positions 3, 4, 0 and 1, and both
                // offsets end at (3 + 4) % 5 = 2.
                const std::uint32_t end = (start + size - 1) % size;
                EXPECT_EQ(end, ring.Write());
                EXPECT_EQ(end, ring.Read());
                ASSERT_FALSE(reader.Load());
                EXPECT_EQ(0u, reader.BytesForRead());
                EXPECT_TRUE(reader.Read().IsNull());
            }
        }
    }

    TEST(SharedMemBuff, WriteEndingAtTheEndOfTheDataLeavesTheOffsetAtZero)
    {
        PlainRing ring(8);
        // Positions 2 to 4 hold three unread bytes, which leaves 8 - 1 - 3 = 4 free. Writing three
        // fills positions 5 to 7, and the offset becomes 0, not 8, which would be outside the
        // ring.
        ring.SetOffsets(5, 2);
        Buff writer = ring.Make();
        ASSERT_FALSE(writer.Load());
        EXPECT_EQ(4u, writer.BytesForWrite());
        writer.Write(reinterpret_cast<const std::uint8_t*>("xyz"), 3);
        EXPECT_EQ(0u, ring.Write());
        EXPECT_EQ(2u, ring.Read());

        Buff reader = ring.Make();
        ASSERT_FALSE(reader.Load());
        // The write offset is now below the read offset, so the count goes round the end: 0 - 2 +
        // 8 = 6.
        EXPECT_EQ(6u, reader.BytesForRead());
        reader.Read();
        EXPECT_EQ(0u, ring.Read());
    }

    // Offsets belong to the other process: one outside the ring is a fault
    // naming it, and nothing is read or written on the strength of it.
    TEST(SharedMemBuff, OffsetOutsideTheRingIsAFaultThatNamesIt)
    {
        struct Case
        {
            std::uint32_t write;
            std::uint32_t read;
            const char* fault;
        };
        // Valid offsets run from 0 to 7, so 8 is the first bad value; the huge ones would turn
        // negative if taken as signed.
        const Case cases[] = {
            {8, 0, "ring A write offset 8 is outside its size 8"},
            {0, 8, "ring A read offset 8 is outside its size 8"},
            {0xFFFFFFFFu, 3, "ring A write offset 4294967295 is outside its size 8"},
            {2, 0x80000000u, "ring A read offset 2147483648 is outside its size 8"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.fault);
            PlainRing ring(8);
            Buff buff = ring.Make();
            // A good load first, with 3 - 1 = 2 bytes to read, gives the failed load below a
            // snapshot to leave untouched.
            ring.SetOffsets(3, 1);
            ASSERT_FALSE(buff.Load());
            ring.SetOffsets(c.write, c.read);
            const Fault fault = buff.Load();
            ASSERT_TRUE(fault);
            EXPECT_EQ(c.fault, Narrow(*fault));
            // The last good snapshot stays.
            EXPECT_EQ(2u, buff.BytesForRead());
        }
    }

    TEST(SharedMemBuffDeathTest, WritingMoreThanTheFreeSpaceIsFatal)
    {
        PlainRing ring(8);
        // Six bytes are unread, so one is free. A second byte would bring the write offset from 4
        // to 6, equal to the read offset, and the full ring would pass for an empty one.
        ring.SetOffsets(4, 6);
        Buff writer = ring.Make();
        ASSERT_FALSE(writer.Load());
        ASSERT_EQ(1u, writer.BytesForWrite());
        const std::uint8_t bytes[2] = {1, 2};
        EXPECT_DEATH(writer.Write(bytes, 2), FatalText("BytesForWrite() >= size"));
    }

    // Where the received bytes first differ from the expected ones; empty
    // when they are equal.
    std::string FirstDifference(const std::vector<std::uint8_t>& expected, const std::string& received)
    {
        std::size_t at = 0;
        while (at < expected.size() && at < received.size() && expected[at] == std::uint8_t(received[at]))
            ++at;
        if (at == expected.size() && at == received.size())
            return "";
        std::string res = "at byte " + std::to_string(at) + " (" + std::to_string(received.size()) + " of " +
                          std::to_string(expected.size()) + " received)";
        if (at < expected.size() && at < received.size())
            res += ": expected " + std::to_string(expected[at]) + ", got " + std::to_string(std::uint8_t(received[at]));
        return res;
    }

    // A writer and a reader on two threads over one small ring: the reader
    // gets the whole stream in order. The offsets are the only hand-over.
    TEST(SharedMemBuff, WriterAndReaderThreadsPassAStreamInOrder)
    {
        const std::size_t total = 20000;
        const std::vector<std::uint8_t> stream = Counting(total, 7);
        // At most 60 bytes fit at once, so the stream goes round the ring hundreds of times. A
        // byte left over from the previous lap differs from the expected one, as 61 is no multiple
        // of the 256-byte pattern.
        PlainRing ring(61);
        // A side that meets a fault stops, and stops the other; seq_cst.
        std::atomic<bool> stopped{false};
        // The reader thread alone touches these two until the join, so they need no lock.
        std::string received;
        Fault readerFault;
        std::thread reader([&]() {
            Buff buff = ring.Make();
            while (received.size() < total && !stopped)
            {
                readerFault = buff.Load();
                if (readerFault)
                {
                    stopped = true;
                    return;
                }
                if (buff.BytesForRead() == 0)
                    std::this_thread::yield(); // only spares the core; the offsets order the threads
                received += Text(buff.Read());
            }
        });

        Buff writer = ring.Make();
        Fault writerFault;
        std::size_t sent = 0;
        std::size_t chunk = 1;
        while (sent < total && !stopped)
        {
            writerFault = writer.Load();
            if (writerFault)
            {
                stopped = true;
                break;
            }
            // The chunk runs from 1 to 97 and starts over, so writes begin and end at shifting
            // positions; the free space cuts the larger ones. A full ring gives n = 0, and the
            // loop loads again.
            const std::size_t n = std::min<std::size_t>({chunk, writer.BytesForWrite(), total - sent});
            if (n > 0)
                writer.Write(stream.data() + sent, static_cast<std::uint32_t>(n));
            else
                std::this_thread::yield(); // only spares the core
            sent += n;
            chunk = chunk % 97 + 1;
        }
        // The join must come before the checks: it lets the reader drain what is still in the ring
        // and makes its results visible here.
        reader.join();
        EXPECT_EQ(L"", writerFault.value_or(L""));
        EXPECT_EQ(L"", readerFault.value_or(L""));
        EXPECT_EQ("", FirstDifference(stream, received));
    }

    TEST(SharedMemSegment, ClientAcceptsOnlyHeadersWhoseRingsFitTheSegment)
    {
        for (const SegmentImageTest::ImageCase& c : SegmentImageTest::ImageCases())
        {
            SCOPED_TRACE(c.name);
            // Only segmentSize bytes exist, word-aligned.
            const std::string image = SegmentImageTest::Image(c);
            // Rounds up to whole words: 39 bytes take 10 words, 55 take 14.
            std::vector<std::uint32_t> words((image.size() + 3) / 4, 0);
            auto* segment = reinterpret_cast<std::uint8_t*>(words.data());
            std::memcpy(segment, image.data(), image.size());
            Segment::Header header;
            const Fault fault = Segment::CheckHeader(segment, c.segmentSize, header);
            // Images with a ring offset out of range are accepted too: the header check judges the
            // magic and sizes, while offsets are left to Buff::Load. Sizes must be summed without
            // 32-bit wrap, since 4294967292 + 256 would come out as 252 and seem to fit.
            if (c.fault == nullptr)
            {
                ASSERT_FALSE(fault) << Narrow(*fault);
                EXPECT_EQ(c.sizeA, header.m_sizeA);
                EXPECT_EQ(c.sizeB, header.m_sizeB);
            }
            else
            {
                ASSERT_TRUE(fault);
                EXPECT_EQ(c.fault, Narrow(*fault));
                // A refused header must not hand out a size, even where the image holds a
                // plausible one, such as 8 in the segment that is one byte short.
                EXPECT_EQ(0u, header.m_sizeA);
            }
        }
    }
}
