/*
 * Runs data through ZlibDeflate and ZlibInflate and compares what reaches the sink with what went
 * in. Both take input block by block through Add and pass output to a stream in pieces no larger
 * than their buffer. Deflate is told which block is the last; inflate finds the end itself,
 * reports it in finished and returns how many bytes it used. The tests choose tiny buffers and odd
 * block sizes to hit the boundaries, then cover cut and damaged data, and finally misuse, which
 * ends the process.
 */
#include "Utils/Archive/ZlibPipe.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Archive/Gzip.h"

namespace
{
    using Utils::ZlibDeflate;
    using Utils::ZlibInflate;

    // Keeps every block the stream hands over.
    class BlockSink : public Utils::IBiWriterStream
    {
    public:
        // Copies the bytes, so the sink does not depend on the caller's buffer after the call. The
        // sizes are kept apart to show how the output was split.
        void WriteBlock(const void* pData, std::int64_t size) override
        {
            m_sizes.push_back(size);
            m_bytes.append(static_cast<const char*>(pData), static_cast<std::size_t>(size));
        }

        std::string m_bytes;
        std::vector<std::int64_t> m_sizes;
    };

    // Compresses payload as one final block into a complete zlib stream. The result is taken while
    // the deflater still exists, so the final Add itself must have flushed everything.
    std::string Deflated(const std::string& payload, int bufferSize = 64)
    {
        BlockSink sink;
        ZlibDeflate deflater(sink, bufferSize);
        deflater.Add(payload.data(), static_cast<int>(payload.size()), true);
        return sink.m_bytes;
    }

    // Some repetition and some noise, so that deflate neither vanishes nor grows much.
    std::string Payload(std::size_t size)
    {
        std::string text;
        std::uint32_t x = 12345;
        while (text.size() < size)
        {
            // Unsigned arithmetic wraps by definition, so the payload is the same on every run.
            x = x * 1103515245u + 12345u;
            // The top four bits are below 4 for 4 of 16 values, so about a quarter of the bytes
            // are noise. The rest cycle through a to g by position: at length 8 the letter is 'a'
            // + 1.
            text += (x >> 28) < 4 ? static_cast<char>(x >> 16) : static_cast<char>('a' + text.size() % 7);
        }
        return text;
    }

    // Returns the ZlibException's text, or a marker that no expected message equals. finished is
    // not looked at, so data that is merely incomplete also gives the marker.
    std::string ThrownZlibMessage(const std::string& data)
    {
        BlockSink sink;
        ZlibInflate inflater(sink, 64);
        bool finished = false;
        try
        {
            inflater.Add(data.data(), static_cast<int>(data.size()), finished);
        }
        catch (const Utils::ZlibException& e)
        {
            return Utils::WstringToUtf8(e.Message());
        }
        return "(no exception)";
    }

    TEST(ZlibPipeTest, OneByteRoundTrips)
    {
        const std::string packed = Deflated("x");
        // The 2-byte header and the 4-byte Adler-32 checksum alone make 6 bytes.
        ASSERT_GE(packed.size(), 6u);
        EXPECT_EQ(packed[0], '\x78'); // zlib header, 32 KiB window

        BlockSink sink;
        ZlibInflate inflater(sink, 64);
        bool finished = false;
        EXPECT_EQ(inflater.Add(packed.data(), static_cast<int>(packed.size()), finished),
                  static_cast<int>(packed.size()));
        EXPECT_TRUE(finished);
        EXPECT_EQ(sink.m_bytes, "x");
    }

    TEST(ZlibPipeTest, InflateStopsAtTheStreamsEnd)
    {
        const std::string packed = Deflated("hello");
        // Bytes behind the stream must be neither consumed nor reported as an error. The return
        // value tells the caller where they begin: at packed.size(), 4 short of the block.
        const std::string block = packed + "TAIL";
        BlockSink sink;
        ZlibInflate inflater(sink, 64);
        bool finished = false;
        EXPECT_EQ(inflater.Add(block.data(), static_cast<int>(block.size()), finished),
                  static_cast<int>(packed.size()));
        EXPECT_TRUE(finished);
        EXPECT_EQ(sink.m_bytes, "hello");
    }

    TEST(ZlibPipeTest, OutputFillingTheBufferExactlyStillFinishes)
    {
        const std::string payload = Payload(100);
        const std::string packed = Deflated(payload);
        BlockSink sink;
        // The buffer is full at the very last payload byte, while the end of the stream still has
        // to be processed. Inflate must go on to it and not stop at the full buffer.
        ZlibInflate inflater(sink, 100);
        bool finished = false;
        EXPECT_EQ(inflater.Add(packed.data(), static_cast<int>(packed.size()), finished),
                  static_cast<int>(packed.size()));
        EXPECT_TRUE(finished);
        // Exactly one block: no empty one may follow the full one.
        EXPECT_EQ(sink.m_sizes, std::vector<std::int64_t>{100});
        EXPECT_EQ(sink.m_bytes, payload);
    }

    TEST(ZlibPipeTest, ManyBlocksThroughSmallBuffersRoundTrip)
    {
        const std::string payload = Payload(50000);
        BlockSink packedSink;
        {
            ZlibDeflate deflater(packedSink, 7);
            // The payload must be a multiple of 1000 bytes: 50 blocks, of which only the one
            // starting at 49000 is final. With another length no block would be marked final and
            // the last one would read past the end.
            for (std::size_t at = 0; at < payload.size(); at += 1000)
                deflater.Add(payload.data() + at, 1000, at + 1000 == payload.size());
        }
        // Every block handed on holds data and fits the 7-byte buffer.
        for (std::int64_t size : packedSink.m_sizes)
            EXPECT_TRUE(size > 0 && size <= 7);

        BlockSink sink;
        ZlibInflate inflater(sink, 13);
        bool finished = false;
        const std::string& packed = packedSink.m_bytes;
        std::size_t at = 0;
        while (!finished && at < packed.size())
        {
            const int piece = static_cast<int>(std::min<std::size_t>(5, packed.size() - at));
            // Each 5-byte piece must be used up whole, even when its output overflows the 13-byte
            // buffer several times, because the loop never offers a piece again.
            EXPECT_EQ(inflater.Add(packed.data() + at, piece, finished), piece);
            at += static_cast<std::size_t>(piece);
        }
        EXPECT_TRUE(finished);
        // Finishing must coincide with the last packed byte, not come before it.
        EXPECT_EQ(at, packed.size());
        EXPECT_EQ(sink.m_bytes, payload);
    }

    TEST(ZlibPipeTest, EmptyFinalBlockFinishesTheStream)
    {
        // The first round finishes a stream that never got data, the second one that has already
        // taken 3000 bytes.
        for (const std::string& before : {std::string(), Payload(3000)})
        {
            BlockSink packedSink;
            {
                ZlibDeflate deflater(packedSink, 64);
                if (!before.empty())
                    deflater.Add(before.data(), static_cast<int>(before.size()), false);
                // A null pointer with size 0 is allowed only together with the final flag; the end
                // of the stream can thus be signalled when no data is left.
                deflater.Add(nullptr, 0, true);
            }
            BlockSink sink;
            ZlibInflate inflater(sink, 64);
            bool finished = false;
            const std::string& packed = packedSink.m_bytes;
            EXPECT_EQ(inflater.Add(packed.data(), static_cast<int>(packed.size()), finished),
                      static_cast<int>(packed.size()));
            EXPECT_TRUE(finished) << before.size();
            EXPECT_EQ(sink.m_bytes, before);
        }
    }

    TEST(ZlibPipeTest, TruncatedStreamIsConsumedWithoutFinishing)
    {
        const std::string packed = Deflated(Payload(2000));
        BlockSink sink;
        ZlibInflate inflater(sink, 64);
        // Starts as true so that the check below proves that Add sets it to false.
        bool finished = true;
        // Dropping 3 bytes cuts into the 4-byte checksum: the payload is complete but unverified.
        // Add takes all the input, throws nothing and leaves the stream unfinished.
        EXPECT_EQ(inflater.Add(packed.data(), static_cast<int>(packed.size() - 3), finished),
                  static_cast<int>(packed.size() - 3));
        EXPECT_FALSE(finished);
    }

    TEST(ZlibPipeTest, BadDataThrowsInflateError)
    {
        std::string badChecksum = Deflated("payload");
        // The last byte belongs to the Adler-32 checksum, so the error appears only after the data
        // has been inflated.
        badChecksum.back() ^= 1;
        std::string badHeader = Deflated("payload");
        // The two header bytes, read as a big-endian number, must be a multiple of 31. Flipping
        // one bit changes the number by 1 and breaks that.
        badHeader[1] ^= 1;
        // The gzip data fails at its header too: 0x1f 0x8b is 8075, which leaves 15 when divided
        // by 31. All four kinds of damage must give the same message.
        const struct
        {
            const char* name;
            std::string data;
        } cases[] = {
            {"gzip", Utils::compress_gzip("payload", -1)},
            {"checksum", badChecksum},
            {"header", badHeader},
            {"text", "not zlib at all"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(ThrownZlibMessage(c.data), "inflate error") << c.name;
    }

    TEST(ZlibPipeTest, NegativeBufferSizeIsALengthError)
    {
        BlockSink sink;
        // The constructor itself throws; no Add is needed.
        EXPECT_THROW(ZlibDeflate(sink, -1), std::length_error);
        EXPECT_THROW(ZlibInflate(sink, -1), std::length_error);
    }

    TEST(ZlibPipeDeathTest, MisuseIsFatal)
    {
        // Each death statement runs in a child process, so sink and finished stay unchanged here
        // and can be shared by all the checks.
        BlockSink sink;
        const char byte = 'x';
        bool finished = false;
        EXPECT_DEATH(ZlibDeflate(sink, 8).Add(nullptr, 1, false), FatalText("pData != 0 || dataSize == 0"));
        // An empty block is accepted only as the final one.
        EXPECT_DEATH(ZlibDeflate(sink, 8).Add(&byte, 0, false),
                     FatalText("dataSize > 0 || (dataSize == 0 && finalize)"));
        EXPECT_DEATH(ZlibDeflate(sink, 8).Add(&byte, -1, true),
                     FatalText("dataSize > 0 || (dataSize == 0 && finalize)"));
        // A buffer size of 0 passes the constructor, unlike a negative one, and becomes fatal at
        // the first Add.
        EXPECT_DEATH(ZlibDeflate(sink, 0).Add(&byte, 1, true), FatalText("!m_buff.empty()"));
        // After the final block the deflater takes no more data; a new stream needs a new object.
        EXPECT_DEATH(
            {
                ZlibDeflate deflater(sink, 8);
                deflater.Add(&byte, 1, true);
                deflater.Add(&byte, 1, true);
            },
            FatalText("!m_finalize"));

        EXPECT_DEATH(ZlibInflate(sink, 8).Add(nullptr, 1, finished), FatalText("pData != 0"));
        // Inflate accepts no empty block at all, as it has no final flag that would give one a
        // meaning.
        EXPECT_DEATH(ZlibInflate(sink, 8).Add(&byte, 0, finished), FatalText("dataSize > 0"));
        EXPECT_DEATH(ZlibInflate(sink, 0).Add(&byte, 1, finished), FatalText("!m_buff.empty()"));
        const std::string packed = Deflated("x");
        // The first Add reaches the end of the stream, so the second must die even though its data
        // is a valid stream of its own.
        EXPECT_DEATH(
            {
                ZlibInflate inflater(sink, 8);
                inflater.Add(packed.data(), static_cast<int>(packed.size()), finished);
                inflater.Add(packed.data(), static_cast<int>(packed.size()), finished);
            },
            FatalText("!m_finalized"));
    }
} // namespace
