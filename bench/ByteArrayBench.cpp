// Utils::ByteArray against std::vector<uint8_t> doing the same work, in one
// program so that a change can be judged by the ratios of one run.

#include <algorithm>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "Utils/Memory/ByteArray.h"

namespace
{
    using Utils::ByteArray;
    using Vector = std::vector<std::uint8_t>;

    // Size of one append. An argument of 16 therefore builds 16 * 64 = 1024 bytes, and 1024 builds
    // 65536.
    const std::size_t c_piece = 64;

    // Hands out the same static block on each call. The vector benchmarks rely on this: they call
    // Piece() twice to form one iterator range, which is valid only if both pointers lead into the
    // same buffer.
    const std::uint8_t* Piece()
    {
        static const Vector c_bytes(c_piece, 0x5a);
        return c_bytes.data();
    }

    // Builds a buffer of state.range(0) pieces into reserved capacity.
    void BM_ByteArray_AppendReserved(benchmark::State& state)
    {
        const std::size_t pieces = static_cast<std::size_t>(state.range(0));
        for (auto _ : state)
        {
            // The buffer starts empty, with room for every piece given as the third argument. It
            // is built inside the loop, so its allocation and release are timed, as the vector's
            // are.
            ByteArray ba(std::size_t(0), 0, pieces * c_piece);
            for (std::size_t i = 0; i < pieces; ++i)
                ba.Append(Piece(), c_piece, false);
            // The cast picks the const Data(). The non-const one gives write access and may detach
            // the block, which would add work that is not part of appending.
            benchmark::DoNotOptimize(static_cast<const ByteArray&>(ba).Data());
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pieces * c_piece));
    }
    // Both sides of a pair share the name before the slash and the same arguments, so a change to
    // one list needs the same change in the other for the ratios to hold.
    BENCHMARK(BM_ByteArray_AppendReserved)->Name("AppendReserved/ours")->Arg(16)->Arg(1024);

    void BM_Vector_AppendReserved(benchmark::State& state)
    {
        const std::size_t pieces = static_cast<std::size_t>(state.range(0));
        for (auto _ : state)
        {
            Vector v;
            // Reserving inside the loop keeps the single allocation in the measured time, to match
            // the capacity passed to ByteArray's constructor.
            v.reserve(pieces * c_piece);
            for (std::size_t i = 0; i < pieces; ++i)
                v.insert(v.end(), Piece(), Piece() + c_piece);
            benchmark::DoNotOptimize(v.data());
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pieces * c_piece));
    }
    BENCHMARK(BM_Vector_AppendReserved)->Name("AppendReserved/peer")->Arg(16)->Arg(1024);

    // Without reserve: ByteArray grows to the exact size on every append
    // (quadratic by design), the vector doubles.
    void BM_ByteArray_AppendExactGrowth(benchmark::State& state)
    {
        const std::size_t pieces = static_cast<std::size_t>(state.range(0));
        for (auto _ : state)
        {
            ByteArray ba;
            // If each growth moves the bytes already held, 16 pieces move 64 * (0 + 1 + ... + 15)
            // = 7680 bytes to build 1024, while 1024 pieces move about 33.5 million to build
            // 65536.
            for (std::size_t i = 0; i < pieces; ++i)
                ba.Append(Piece(), c_piece, true);
            benchmark::DoNotOptimize(static_cast<const ByteArray&>(ba).Data());
        }
        // Only appended bytes are counted, not those moved by growth, so the quadratic cost shows
        // as a lower rate at 1024 pieces than at 16.
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pieces * c_piece));
    }
    BENCHMARK(BM_ByteArray_AppendExactGrowth)->Name("AppendGrowth/ours")->Arg(16)->Arg(1024);

    void BM_Vector_AppendGrowth(benchmark::State& state)
    {
        const std::size_t pieces = static_cast<std::size_t>(state.range(0));
        for (auto _ : state)
        {
            Vector v;
            // With doubling, 16 pieces take capacities of 64, 128, 256, 512 and 1024, moving 960
            // bytes in all.
            for (std::size_t i = 0; i < pieces; ++i)
                v.insert(v.end(), Piece(), Piece() + c_piece);
            benchmark::DoNotOptimize(v.data());
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pieces * c_piece));
    }
    BENCHMARK(BM_Vector_AppendGrowth)->Name("AppendGrowth/peer")->Arg(16)->Arg(1024);

    // Passing a packet on: a copy that is only read.
    void BM_ByteArray_Copy(benchmark::State& state)
    {
        const ByteArray source(std::size_t(state.range(0)), 1);
        for (auto _ : state)
        {
            ByteArray copy = source;
            // Passes the object itself, since calling Data() on this non-const copy would ask for
            // write access and could turn the read-only case into the detaching one.
            benchmark::DoNotOptimize(copy);
        }
    }
    BENCHMARK(BM_ByteArray_Copy)->Name("Copy/ours")->Arg(64)->Arg(4096);

    void BM_Vector_Copy(benchmark::State& state)
    {
        const Vector source(static_cast<std::size_t>(state.range(0)), 1);
        for (auto _ : state)
        {
            // Allocates and copies every byte, so the time grows with the size.
            Vector copy = source;
            benchmark::DoNotOptimize(copy.data());
        }
    }
    BENCHMARK(BM_Vector_Copy)->Name("Copy/peer")->Arg(64)->Arg(4096);

    // A copy that is then written: the write detaches a private block.
    void BM_ByteArray_CopyOnWriteDetach(benchmark::State& state)
    {
        const ByteArray source(std::size_t(state.range(0)), 1);
        for (auto _ : state)
        {
            ByteArray copy = source;
            // The source outlives the copy and still holds the block, so each iteration has to
            // detach anew. Index 0 needs a non-empty source.
            copy.Data()[0] = 2;
            benchmark::DoNotOptimize(copy);
        }
    }
    BENCHMARK(BM_ByteArray_CopyOnWriteDetach)->Name("CopyThenWrite/ours")->Arg(64)->Arg(4096);

    void BM_Vector_CopyThenWrite(benchmark::State& state)
    {
        const Vector source(static_cast<std::size_t>(state.range(0)), 1);
        for (auto _ : state)
        {
            Vector copy = source;
            // The vector already owns its bytes, so this adds one store to the plain copy.
            copy[0] = 2;
            benchmark::DoNotOptimize(copy.data());
        }
    }
    BENCHMARK(BM_Vector_CopyThenWrite)->Name("CopyThenWrite/peer")->Arg(64)->Arg(4096);

    // A stream buffer of 4096 bytes consumed in packets of range(0) bytes.
    void BM_ByteArray_CutFromBegin(benchmark::State& state)
    {
        const std::size_t packet = static_cast<std::size_t>(state.range(0));
        const ByteArray filled(std::size_t(4096), 3, 8192);
        for (auto _ : state)
        {
            ByteArray stream = filled;
            // The packet size must be above zero, or the loop never ends. It should also divide
            // 4096, as 64 and 1024 do: 1000 would leave 96 bytes uncut but still counted below.
            while (stream.Size() >= packet)
                benchmark::DoNotOptimize(stream.CutFromBegin(packet));
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4096));
    }
    BENCHMARK(BM_ByteArray_CutFromBegin)->Name("CutFromBegin/ours")->Arg(64)->Arg(1024);

    void BM_Vector_CutFromBegin(benchmark::State& state)
    {
        const std::size_t packet = static_cast<std::size_t>(state.range(0));
        Vector filled(4096, 3);
        filled.reserve(8192);
        for (auto _ : state)
        {
            Vector stream = filled;
            // Copying a vector does not promise to carry over its capacity, so the spare room is
            // requested again here, within the timed part.
            stream.reserve(8192);
            while (stream.size() >= packet)
            {
                // The head is copied out first because the erase shifts the remaining bytes over
                // it. With 64-byte packets those shifts move 129024 bytes per iteration, with
                // 1024-byte packets 6144.
                Vector head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(packet));
                stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(packet));
                benchmark::DoNotOptimize(head.data());
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4096));
    }
    BENCHMARK(BM_Vector_CutFromBegin)->Name("CutFromBegin/peer")->Arg(64)->Arg(1024);

    // 64 KiB cut into pieces of range(0) bytes.
    void BM_ByteArray_SplitBySize(benchmark::State& state)
    {
        const std::size_t piece = static_cast<std::size_t>(state.range(0));
        const ByteArray source(std::size_t(65536), 4);
        // The returned pieces are temporaries, so destroying them is timed too, as it is for the
        // vector's pieces.
        for (auto _ : state)
            benchmark::DoNotOptimize(source.SplitBySize(piece));
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 65536));
    }
    BENCHMARK(BM_ByteArray_SplitBySize)->Name("SplitBySize/ours")->Arg(1400)->Arg(16384);

    void BM_Vector_SplitBySize(benchmark::State& state)
    {
        const std::size_t piece = static_cast<std::size_t>(state.range(0));
        const Vector source(65536, 4);
        for (auto _ : state)
        {
            std::vector<Vector> pieces;
            // Rounds up so that the outer vector never reallocates: (65536 + 1399) / 1400 gives
            // 47. The piece size must not be zero.
            pieces.reserve((source.size() + piece - 1) / piece);
            for (std::size_t offset = 0; offset < source.size(); offset += piece)
            {
                // The last piece may be short: after 46 pieces of 1400 bytes, 1136 remain.
                const std::size_t length = std::min(piece, source.size() - offset);
                pieces.emplace_back(source.begin() + static_cast<std::ptrdiff_t>(offset),
                                    source.begin() + static_cast<std::ptrdiff_t>(offset + length));
            }
            benchmark::DoNotOptimize(pieces.data());
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 65536));
    }
    BENCHMARK(BM_Vector_SplitBySize)->Name("SplitBySize/peer")->Arg(1400)->Arg(16384);
}
