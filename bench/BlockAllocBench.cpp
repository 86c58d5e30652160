// Utils::BlockAlloc against malloc/free doing the same work, in one program so
// that a change can be judged by the ratios of one run.
//
// Page memory is reclaimed only when an allocator ends, so each iteration
// serves one batch from a fresh allocator: the cost of its pages is part of
// the measured work.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "Utils/Memory/BlockAlloc.h"

namespace
{
    using Utils::BlockAlloc;

    const std::size_t c_batch = 1024;

    // range(0): block data size; range(1): 1 for the thread-safe (mutex) guard.
    void BM_BlockAlloc_AllocFree(benchmark::State& state)
    {
        const std::size_t size = static_cast<std::size_t>(state.range(0));
        BlockAlloc::Params params;
        params.m_threadSafe = state.range(1) != 0;
        params.m_checkOnDestroy = false;
        std::vector<std::uint8_t*> blocks(c_batch);
        for (auto _ : state)
        {
            BlockAlloc alloc(params);
            std::shared_ptr<Utils::IRawAlloc> raw = alloc.GetAlloc();
            for (auto& p : blocks)
                p = raw->Alloc(size);
            benchmark::DoNotOptimize(blocks.data());
            for (auto p : blocks)
                raw->Free(p);
            raw.reset();
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c_batch));
    }
    BENCHMARK(BM_BlockAlloc_AllocFree)
        ->Name("AllocFree/ours")
        ->ArgNames({"size", "threadsafe"})
        ->Args({16, 0})
        ->Args({64, 0})
        ->Args({16, 1})
        ->Args({64, 1});

    // malloc is thread-safe: its runs are named as the guarded allocator's
    // peer; range(1) is not used.
    void BM_Malloc_AllocFree(benchmark::State& state)
    {
        const std::size_t size = static_cast<std::size_t>(state.range(0));
        std::vector<void*> blocks(c_batch);
        for (auto _ : state)
        {
            for (auto& p : blocks)
                p = std::malloc(size);
            benchmark::DoNotOptimize(blocks.data());
            for (auto p : blocks)
                std::free(p);
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c_batch));
    }
    BENCHMARK(BM_Malloc_AllocFree)->Name("AllocFree/peer")->ArgNames({"size", "threadsafe"})->Args({16, 1})->Args({64, 1});
}
