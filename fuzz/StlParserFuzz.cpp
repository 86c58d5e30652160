// Fuzz target: the session transport's stream parser fed a byte stream in
// chunks whose sizes the input chooses.
//
// Input: one byte n, then n chunk-size bytes used in turn (1..255 bytes a
// chunk; 0 resets the parser instead of feeding), then the stream. With n = 0
// the stream goes in as one chunk.
//
// After each chunk every packet it completed is taken from the buffer, as the
// connection takes them.
//
// Findings: any fatal assertion, exception or overrun; a packet that does not
// re-serialize to exactly the stream bytes it was taken from; a packet with
// more data than the parser's limit; bytes returned in packets, skipped,
// still buffered and thrown away by resets not adding up to the bytes fed; a
// whole packet, or a byte to skip, left in the buffer once the chunk's
// packets are taken.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FatalAsFinding.h"
#include "SessTranspLayer/StlPacket.h"

namespace
{
    using SessTranspLayer::StlPacketSerializer;

    void Check(bool cond)
    {
        if (!cond)
            std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MakeFatalAFinding();

    if (size == 0 || size > static_cast<std::size_t>(1) << 20)
        return 0;
    const std::size_t sizeCount = data[0];
    if (1 + sizeCount > size)
        return 0;
    const std::uint8_t* const sizes = data + 1;
    const std::uint8_t* const stream = sizes + sizeCount;
    const std::size_t streamSize = size - 1 - sizeCount;

    try
    {
        StlPacketSerializer parser;
        std::size_t fed = 0;
        // Where the stream since the last reset begins.
        std::size_t base = 0;
        // Since the last reset.
        std::size_t taken = 0;
        std::size_t skipped = 0;
        std::size_t step = 0;
        std::size_t resetsInRow = 0;
        while (fed < streamSize)
        {
            std::size_t chunk = streamSize - fed;
            if (sizeCount != 0)
            {
                const std::uint8_t s = sizes[step++ % sizeCount];
                if (s == 0)
                {
                    // A size list of zeros alone would never feed.
                    if (++resetsInRow > sizeCount)
                        return 0;
                    base += taken + skipped + parser.BufferedSize();
                    taken = 0;
                    skipped = 0;
                    parser.Reset();
                    Check(parser.BufferedSize() == 0);
                    continue;
                }
                resetsInRow = 0;
                chunk = std::min<std::size_t>(chunk, s);
            }

            // As the connection does: every packet the chunk completed, then
            // one look more that must find nothing.
            StlPacketSerializer::ParseResult r = parser.ProcessData(Utils::ByteArray(stream + fed, chunk, 0));
            fed += chunk;
            for (;; r = parser.ProcessBuffered())
            {
                skipped += r.m_skipped;
                if (!r.m_packet)
                    break;
                const SessTranspLayer::StlPacket& p = *r.m_packet;
                Check(p.m_dataSize <= StlPacketSerializer::c_maxDataSize);
                Check(p.m_data.Size() == p.m_dataSize);
                const Utils::ByteArray raw = StlPacketSerializer::Serialize(p);
                const std::size_t at = base + taken + skipped;
                Check(at + raw.Size() <= fed);
                Check(std::memcmp(raw.Data(), stream + at, raw.Size()) == 0);
                taken += raw.Size();
                Check(!p.ToLogString().empty());
                Check(base + taken + skipped + parser.BufferedSize() == fed);
            }
            const std::size_t buffered = parser.BufferedSize();
            const StlPacketSerializer::ParseResult again = parser.ProcessBuffered();
            Check(!again.m_packet && again.m_skipped == 0 && parser.BufferedSize() == buffered);
            Check(base + taken + skipped + parser.BufferedSize() == fed);
        }
    }
    catch (...)
    {
        std::abort();
    }
    return 0;
}
