// The session transport's packet round trip (build, serialize, parse back)
// against a minimal framing of the same wire layout written here: a 32-byte
// big-endian header in a fresh buffer, zlib's crc32 over the data and over
// header bytes 0..27, parsed back by finding the magic, checking the header
// CRC, the size and the data CRC, and copying the data out. Compare the
// ratios of one run only.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "SessTranspLayer/StlPacket.h"

namespace
{
    using SessTranspLayer::StlCmd;
    using SessTranspLayer::StlPacket;
    using SessTranspLayer::StlPacketSerializer;

    // Built once, on the first call, and shared by both benchmarks, so each side frames the same
    // bytes. Callers take a prefix by length with no bounds check, so the 16 * 1024 here must stay
    // at least as large as the largest Arg registered below.
    const std::vector<std::uint8_t>& PayloadBytes()
    {
        static const std::vector<std::uint8_t> c_bytes = []
        {
            std::vector<std::uint8_t> bytes(16 * 1024);
            std::uint32_t seed = 12345;
            for (std::uint8_t& b : bytes)
            {
                // Unsigned arithmetic wraps modulo 2^32, and the fixed seed makes the bytes the
                // same in every run. The top byte is taken because the low bits of such a
                // generator repeat after short periods. The first step gives 3554416254, whose top
                // byte is 211.
                seed = seed * 1103515245u + 12345u;
                b = static_cast<std::uint8_t>(seed >> 24);
            }
            return bytes;
        }();
        return c_bytes;
    }

    void BM_StlPacketRoundTrip(benchmark::State& state)
    {
        const std::size_t size = static_cast<std::size_t>(state.range(0));
        const Utils::ByteArray data(PayloadBytes().data(), size, 0);
        StlPacketSerializer parser;
        // Wraps from 65535 to 0 in a long run; the other benchmark numbers its packets the same
        // way.
        std::uint16_t num = 0;
        for (auto _ : state)
        {
            const StlPacket p(0x1122334455667788, 77, num++, StlCmd::cmdData, data);
            const StlPacketSerializer::ParseResult r = parser.ProcessData(StlPacketSerializer::Serialize(p));
            if (!r.m_packet || r.m_packet->m_dataSize != size)
                state.SkipWithError("packet lost");
            benchmark::DoNotOptimize(r.m_packet->m_data.Data());
        }
        // Counts payload bytes only, without the header, so the two benchmarks' rates stay
        // comparable.
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    }
    BENCHMARK(BM_StlPacketRoundTrip)->Name("PacketRoundTrip/ours")->Arg(64)->Arg(1024)->Arg(16 * 1024);

    // Writes the low size bytes of v, highest first, and drops anything above them. With v = 1024
    // and size = 4 the shifts 24, 16, 8 and 0 give 00 00 04 00. The size must not exceed 8, the
    // width of v.
    void PutBe(std::uint8_t* p, std::uint64_t v, int size)
    {
        for (int i = size - 1; i >= 0; --i)
            *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    }

    // Reverses PutBe: 00 00 04 00 becomes 4 after the third byte and 1024 after the fourth.
    std::uint64_t GetBe(const std::uint8_t* p, int size)
    {
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i)
            v = (v << 8) | p[i];
        return v;
    }

    std::uint32_t Crc(const std::uint8_t* p, std::size_t size)
    {
        return static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(size)));
    }

    void BM_MinimalFramingRoundTrip(benchmark::State& state)
    {
        const std::size_t size = static_cast<std::size_t>(state.range(0));
        const std::uint8_t* data = PayloadBytes().data();
        const std::uint8_t magic[4] = {0x45, 0x00, 0x6F, 0xA9};
        std::uint16_t num = 0;
        for (auto _ : state)
        {
            // Allocated inside the timed loop so that the cost of a fresh buffer per packet is
            // measured. It starts uninitialized; the writes below fill all 32 header bytes and the
            // data.
            std::unique_ptr<std::uint8_t[]> wire(new std::uint8_t[32 + size]);
            std::uint8_t* h = wire.get();
            std::memcpy(h, magic, 4);
            PutBe(h + 4, 0x1122334455667788, 8);
            PutBe(h + 12, 77, 4);
            PutBe(h + 16, num++, 2);
            PutBe(h + 18, StlCmd::cmdData, 2);
            PutBe(h + 20, size, 4);
            PutBe(h + 24, Crc(data, size), 4);
            // Has to come after the other fields, since it covers bytes 0..27, the data's CRC at
            // 24 among them.
            PutBe(h + 28, Crc(h, 28), 4);
            std::memcpy(h + 32, data, size);

            const std::size_t total = 32 + size;
            const auto* at = static_cast<const std::uint8_t*>(std::memchr(wire.get(), magic[0], total));
            if (at == nullptr || std::memcmp(at, magic, 4) != 0 || Crc(at, 28) != GetBe(at + 28, 4))
                state.SkipWithError("header lost");
            const std::size_t got = static_cast<std::size_t>(GetBe(at + 20, 4));
            // The size is tested first, so the CRC never runs past the buffer. For a 64-byte
            // payload total is 96 and the magic is at offset 0, so 64 + 32 just fits.
            if (got + 32 > total - static_cast<std::size_t>(at - wire.get()) || Crc(at + 32, got) != GetBe(at + 24, 4))
                state.SkipWithError("data lost");
            std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[got]);
            std::memcpy(out.get(), at + 32, got);
            benchmark::DoNotOptimize(out.get());
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    }
    BENCHMARK(BM_MinimalFramingRoundTrip)->Name("PacketRoundTrip/peer")->Arg(64)->Arg(1024)->Arg(16 * 1024);
}
