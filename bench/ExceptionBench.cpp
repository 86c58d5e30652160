// A raised error against a plain C++ throw of the same depth: a parser that
// reports each bad value by raising (a failed LexicalCast) may raise once
// per element of its input, so the raise itself must stay cheap. The
// argument is the number of calls between the benchmark and the raise.
// "RaiseThenWhat" also asks for the description, stack trace included.

#include <stdexcept>

#include <benchmark/benchmark.h>

#include "ESS/Raise.h"

namespace
{
    class BenchError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    // Recursion that the optimiser must keep, so that the stack has `depth`
    // frames more; the thrower may return, as far as the compiler knows.
    template <class Thrower>
    [[gnu::noinline]] int Descend(int depth, Thrower& thrower)
    {
        if (depth <= 0)
        {
            thrower();
            return 0;
        }
        const int r = Descend(depth - 1, thrower);
        benchmark::DoNotOptimize(r);
        return r + 1;
    }

    // Whether the throwers throw: always, but not known at compile time.
    bool Throwing()
    {
        static volatile bool s_throwing = true;
        return s_throwing;
    }

    // Our raise, caught; readWhat: its description is read too, which makes
    // the stack trace's text.
    template <bool readWhat>
    void BM_RaiseOurs(benchmark::State& state)
    {
        auto thrower = [] {
            if (Throwing())
                ESS_THROW(BenchError, L"bad value");
        };
        for (auto _ : state)
        {
            try
            {
                Descend(static_cast<int>(state.range(0)), thrower);
            }
            catch (const BenchError& e)
            {
                if (readWhat)
                    benchmark::DoNotOptimize(e.what());
                else
                    benchmark::DoNotOptimize(&e);
            }
        }
    }
    BENCHMARK_TEMPLATE(BM_RaiseOurs, false)->Name("Raise/ours")->Arg(1)->Arg(32);
    BENCHMARK_TEMPLATE(BM_RaiseOurs, true)->Name("BM_RaiseThenWhat")->Arg(1)->Arg(32);

    void BM_RaisePeer(benchmark::State& state)
    {
        auto thrower = [] {
            if (Throwing())
                throw std::runtime_error("bad value");
        };
        for (auto _ : state)
        {
            try
            {
                Descend(static_cast<int>(state.range(0)), thrower);
            }
            catch (const std::runtime_error& e)
            {
                benchmark::DoNotOptimize(&e);
            }
        }
    }
    BENCHMARK(BM_RaisePeer)->Name("Raise/peer")->Arg(1)->Arg(32);
}
