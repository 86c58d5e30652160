// Utils::UpdateCRC32 against zlib's crc32 over the same buffers: the
// register conversion around zlib should cost nothing measurable. Compare the
// ratios of one run only.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "Utils/Archive/Crc32.h"

namespace
{
    // 64 KiB of fixed pseudo-random bytes; every size reads its head.
    const std::uint8_t* Data()
    {
        // Filled once, on the first call, and shared by both benchmarks. Its length equals the
        // largest argument, so a bigger size needs a bigger buffer.
        static const std::vector<std::uint8_t> c_bytes = []
        {
            std::vector<std::uint8_t> bytes(64 * 1024);
            std::uint32_t seed = 12345;
            for (std::uint8_t& b : bytes)
            {
                // Unsigned arithmetic wraps modulo 2^32, so the fixed seed yields the same bytes
                // in every run.
                seed = seed * 1103515245u + 12345u;
                // Takes the top byte because the low bits of such a generator repeat after short
                // periods. The first seed becomes 3554416254, giving 211.
                b = static_cast<std::uint8_t>(seed >> 24);
            }
            return bytes;
        }();
        return c_bytes.data();
    }

    void BM_UpdateCRC32(benchmark::State& state)
    {
        const std::size_t size = static_cast<std::size_t>(state.range(0));
        // Fetched before the loop, which keeps the one-time fill out of the timing.
        const std::uint8_t* data = Data();
        for (auto _ : state)
        {
            // Starts from a register of all ones, whereas zlib's crc32 takes 0 and does the
            // inversion inside.
            std::uint32_t crc = Utils::UpdateCRC32(data, static_cast<std::int32_t>(size), 0xFFFFFFFF, true);
            benchmark::DoNotOptimize(crc);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    }
    BENCHMARK(BM_UpdateCRC32)->Name("Crc32/ours")->Arg(64)->Arg(1536)->Arg(64 * 1024);

    void BM_ZlibCrc32(benchmark::State& state)
    {
        const std::size_t size = static_cast<std::size_t>(state.range(0));
        const std::uint8_t* data = Data();
        for (auto _ : state)
        {
            uLong crc = crc32(0, data, static_cast<uInt>(size));
            benchmark::DoNotOptimize(crc);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    }
    BENCHMARK(BM_ZlibCrc32)->Name("Crc32/peer")->Arg(64)->Arg(1536)->Arg(64 * 1024);
}
