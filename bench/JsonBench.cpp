// The JSON reader and tree on hostile shapes. Each series doubles its size:
// time per item (the reported complexity) should stay flat.
//  - strings of "\u" escapes that cannot be read, alone or ending a long run;
//  - the leaf pairs and the path listing of arrays nested to the reader's
//    limit: element names grow with the depth, so the output of NodePairs
//    grows with its square and that of ListNodes with its cube; the counter
//    "chars" gives the output size, and time per char should stay flat.

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "Utils/Formats/JsonFixUtf16.h"
#include "Utils/Formats/JsonNode.h"
#include "Utils/Formats/JsonSpirit.h"

namespace
{
    void ReadString(benchmark::State& state, const std::wstring& text)
    {
        Utils::detail::InstallJsonFixUtf16();
        for (auto _ : state)
        {
            json_spirit::wumValue value;
            benchmark::DoNotOptimize(json_spirit::read_string(text, value));
        }
        state.SetComplexityN(state.range(0));
    }

    std::wstring Repeated(const wchar_t* piece, std::size_t count)
    {
        std::wstring text;
        for (std::size_t i = 0; i < count; ++i)
            text += piece;
        return text;
    }

    void BM_JsonBadEscapes(benchmark::State& state)
    {
        ReadString(state, L"[\"" + Repeated(L"\\uZZ41", static_cast<std::size_t>(state.range(0))) + L"\"]");
    }
    BENCHMARK(BM_JsonBadEscapes)->RangeMultiplier(2)->Range(1 << 8, 1 << 13)->Complexity();

    void BM_JsonRunBrokenAtItsEnd(benchmark::State& state)
    {
        ReadString(state, L"[\"" + Repeated(L"\\u0041", static_cast<std::size_t>(state.range(0))) + L"\\uZZ41\"]");
    }
    BENCHMARK(BM_JsonRunBrokenAtItsEnd)->RangeMultiplier(2)->Range(1 << 8, 1 << 13)->Complexity();

    Utils::JsonNode NestedArrays(std::size_t depth)
    {
        return Utils::JsonNode(std::wstring(depth, L'[') + L"1" + std::wstring(depth, L']'));
    }

    void BM_JsonNodePairsNestedArrays(benchmark::State& state)
    {
        const Utils::JsonNode root = NestedArrays(static_cast<std::size_t>(state.range(0)));
        std::size_t chars = 0;
        for (auto _ : state)
        {
            const Utils::JsonNode::PairList pairs = root.NodePairs(L"p");
            chars = pairs.at(0).first.size();
            benchmark::DoNotOptimize(chars);
        }
        state.counters["chars"] = static_cast<double>(chars);
        state.SetComplexityN(static_cast<std::int64_t>(chars));
    }
    BENCHMARK(BM_JsonNodePairsNestedArrays)->RangeMultiplier(2)->Range(32, 256)->Complexity(benchmark::oN);

    void BM_JsonListNodesNestedArrays(benchmark::State& state)
    {
        const Utils::JsonNode root = NestedArrays(static_cast<std::size_t>(state.range(0)));
        std::size_t chars = 0;
        for (auto _ : state)
        {
            chars = 0;
            for (const std::wstring& path : root.ListNodes())
                chars += path.size();
            benchmark::DoNotOptimize(chars);
        }
        state.counters["chars"] = static_cast<double>(chars);
        state.SetComplexityN(static_cast<std::int64_t>(chars));
    }
    BENCHMARK(BM_JsonListNodesNestedArrays)->RangeMultiplier(2)->Range(32, 256)->Complexity(benchmark::oN);
}
