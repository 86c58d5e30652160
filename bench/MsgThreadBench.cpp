// Posted calls between two message threads (one way and ping-pong), a chain
// of self-posts, a blocking call's round trip, and the lateness of message
// timers, side by side with boost::asio::post between io_context threads, a
// promise/future round trip and asio's steady_timer in the same program.
// Compare within one run only. Alone: delivery behind a backlog of queued
// messages, whose time per message must not grow with the backlog.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "Utils/App/DelayInit.h"
#include "Utils/Threads/ThreadSyncEvent.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/MsgTimer.h"

namespace
{
    const int c_batch = 10000;
    const int c_timerIntervalMs = 5;

    using Clock = std::chrono::steady_clock;

    void InitOnce()
    {
        static std::once_flag once;
        std::call_once(once, []() { Utils::DelayInitHost::Inst().DoInit(); });
    }

    // One-shot completion between a worker and the benchmark thread.
    class Done
    {
    public:
        void Set()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
            m_cond.notify_one();
        }
        void WaitAndReset()
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this]() { return m_done; });
            m_done = false;
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_cond;
        bool m_done = false; // guarded by m_mutex
    };

    void RunOn(iCore::MsgThread& t, const boost::function<void()>& fn)
    {
        iCore::MsgThreadFnBlocked(t, fn);
    }

    // A message thread for one benchmark, after the deferred initialisers.
    class BenchMsgThread : public iCore::MsgThread
    {
    public:
        explicit BenchMsgThread(const char* name) : MsgThread((InitOnce(), name), Platform::Thread::NormalPriority, true, 0) {}
    };

    // An io_context run by a thread of its own until Stop(). Stop before the
    // locals that its handlers use go out of scope.
    class AsioLoop
    {
    public:
        AsioLoop() : m_guard(boost::asio::make_work_guard(m_io)), m_thread([this]() { m_io.run(); }) {}
        ~AsioLoop() { Stop(); }
        AsioLoop(const AsioLoop&) = delete;
        AsioLoop& operator=(const AsioLoop&) = delete;

        boost::asio::io_context& Io() { return m_io; }

        void Stop()
        {
            m_guard.reset();
            if (m_thread.joinable())
                m_thread.join();
        }

    private:
        boost::asio::io_context m_io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
        std::thread m_thread;
    };

    class Receiver : public iCore::MsgObject
    {
    public:
        Receiver(iCore::MsgThread& t, Done& done) : MsgObject(t, OwnedByCreator), m_done(done) {}
        void Hit()
        {
            if (++m_count == c_batch)
            {
                m_count = 0;
                m_done.Set();
            }
        }

    private:
        Done& m_done;
        int m_count = 0; // its thread only
    };

    class Sender : public iCore::MsgObject
    {
    public:
        Sender(iCore::MsgThread& t, Receiver& r) : MsgObject(t, OwnedByCreator), m_receiver(r) {}
        void SendBatch()
        {
            for (int i = 0; i < c_batch; ++i)
                m_receiver.PutFunctor(boost::bind(&Receiver::Hit, &m_receiver));
        }

    private:
        Receiver& m_receiver;
    };

    void BM_MsgThreadPost(benchmark::State& state)
    {
        BenchMsgThread a("BenchA");
        BenchMsgThread b("BenchB");
        Done done;
        Receiver* r = nullptr;
        Sender* s = nullptr;
        RunOn(b, [&]() { r = new Receiver(b, done); });
        RunOn(a, [&]() { s = new Sender(a, *r); });
        for (auto _ : state)
        {
            s->PutFunctor(boost::bind(&Sender::SendBatch, s));
            done.WaitAndReset();
        }
        state.SetItemsProcessed(state.iterations() * c_batch);
        RunOn(a, [&]() { delete s; });
        RunOn(b, [&]() { delete r; });
    }
    BENCHMARK(BM_MsgThreadPost)->Name("Post/ours")->UseRealTime();

    void BM_AsioPost(benchmark::State& state)
    {
        AsioLoop loopA;
        AsioLoop loopB;
        boost::asio::io_context& a = loopA.Io();
        boost::asio::io_context& b = loopB.Io();
        Done done;
        int count = 0; // b's thread only
        for (auto _ : state)
        {
            boost::asio::post(a, [&]() {
                for (int i = 0; i < c_batch; ++i)
                {
                    boost::asio::post(b, [&]() {
                        if (++count == c_batch)
                        {
                            count = 0;
                            done.Set();
                        }
                    });
                }
            });
            done.WaitAndReset();
        }
        state.SetItemsProcessed(state.iterations() * c_batch);
        loopA.Stop();
        loopB.Stop();
    }
    BENCHMARK(BM_AsioPost)->Name("Post/peer")->UseRealTime();

    // An object that posts the next call to itself: the loop's cost per
    // message without any other thread involved.
    class SelfPoster : public iCore::MsgObject
    {
    public:
        SelfPoster(iCore::MsgThread& t, Done& done) : MsgObject(t, OwnedByCreator), m_done(done) {}
        void Step()
        {
            if (++m_count == c_batch)
            {
                m_count = 0;
                m_done.Set();
                return;
            }
            PutFunctor(boost::bind(&SelfPoster::Step, this));
        }

    private:
        Done& m_done;
        int m_count = 0; // its thread only
    };

    void BM_MsgThreadSelfPost(benchmark::State& state)
    {
        BenchMsgThread t("BenchS");
        Done done;
        SelfPoster* p = nullptr;
        RunOn(t, [&]() { p = new SelfPoster(t, done); });
        for (auto _ : state)
        {
            p->PutFunctor(boost::bind(&SelfPoster::Step, p));
            done.WaitAndReset();
        }
        state.SetItemsProcessed(state.iterations() * c_batch);
        RunOn(t, [&]() { delete p; });
    }
    BENCHMARK(BM_MsgThreadSelfPost)->Name("SelfPost/ours")->UseRealTime();

    void BM_AsioSelfPost(benchmark::State& state)
    {
        AsioLoop loop;
        boost::asio::io_context& io = loop.Io();
        Done done;
        int count = 0; // io's thread only
        std::function<void()> step = [&]() {
            if (++count == c_batch)
            {
                count = 0;
                done.Set();
                return;
            }
            boost::asio::post(io, step);
        };
        for (auto _ : state)
        {
            boost::asio::post(io, step);
            done.WaitAndReset();
        }
        state.SetItemsProcessed(state.iterations() * c_batch);
        loop.Stop();
    }
    BENCHMARK(BM_AsioSelfPost)->Name("SelfPost/peer")->UseRealTime();

    // Delivery behind a backlog: N messages queued at once, each of which
    // ends a message object when it runs, as a channel frame's or a one-shot
    // timer's handling does, while the rest of the backlog waits. The time
    // per message must stay flat from 1 000 to 32 000 queued (a complexity
    // fit of N).
    class BacklogReceiver : public iCore::MsgObject
    {
    public:
        BacklogReceiver(iCore::MsgThread& t, Done& done) : MsgObject(t, OwnedByCreator), m_done(done) {}
        void Fill(int count)
        {
            m_left = count;
            for (int i = 0; i < count; ++i)
                PutFunctor(boost::bind(&BacklogReceiver::Deliver, this));
        }
        void Deliver()
        {
            {
                iCore::MsgObject transient(getMsgThread(), OwnedByCreator);
            }
            if (--m_left == 0)
                m_done.Set();
        }

    private:
        Done& m_done;
        int m_left = 0; // its thread only
    };

    void BM_MsgThreadDeliveryBehindBacklog(benchmark::State& state)
    {
        const int count = static_cast<int>(state.range(0));
        BenchMsgThread t("BenchQ");
        Done done;
        BacklogReceiver* r = nullptr;
        RunOn(t, [&]() { r = new BacklogReceiver(t, done); });
        for (auto _ : state)
        {
            r->PutFunctor(boost::bind(&BacklogReceiver::Fill, r, count));
            done.WaitAndReset();
        }
        state.SetItemsProcessed(state.iterations() * count);
        state.SetComplexityN(count);
        RunOn(t, [&]() { delete r; });
    }
    BENCHMARK(BM_MsgThreadDeliveryBehindBacklog)
        ->Name("DeliveryBehindBacklog")
        ->ArgName("queued")
        ->Arg(1000)
        ->Arg(2000)
        ->Arg(4000)
        ->Arg(8000)
        ->Arg(16000)
        ->Arg(32000)
        ->UseRealTime()
        ->Complexity(benchmark::oN);

    // Ping-pong: a posted call answered by a posted call back, c_rounds round
    // trips per iteration; every hop wakes a sleeping thread.
    const int c_rounds = 2000;

    class Ponger;

    class Pinger : public iCore::MsgObject
    {
    public:
        Pinger(iCore::MsgThread& t, Done& done) : MsgObject(t, OwnedByCreator), m_done(done) {}
        void Start(Ponger* p);
        void Pong();

    private:
        Done& m_done;
        Ponger* m_ponger = nullptr; // its thread only
        int m_count = 0;            // its thread only
    };

    class Ponger : public iCore::MsgObject
    {
    public:
        explicit Ponger(iCore::MsgThread& t) : MsgObject(t, OwnedByCreator) {}
        void Ping(Pinger* p) { p->PutFunctor(boost::bind(&Pinger::Pong, p)); }
    };

    void Pinger::Start(Ponger* p)
    {
        m_ponger = p;
        m_ponger->PutFunctor(boost::bind(&Ponger::Ping, m_ponger, this));
    }

    void Pinger::Pong()
    {
        if (++m_count == c_rounds)
        {
            m_count = 0;
            m_done.Set();
            return;
        }
        m_ponger->PutFunctor(boost::bind(&Ponger::Ping, m_ponger, this));
    }

    void BM_MsgThreadPingPong(benchmark::State& state)
    {
        BenchMsgThread a("BenchA");
        BenchMsgThread b("BenchB");
        Done done;
        Pinger* pinger = nullptr;
        Ponger* ponger = nullptr;
        RunOn(a, [&]() { pinger = new Pinger(a, done); });
        RunOn(b, [&]() { ponger = new Ponger(b); });
        for (auto _ : state)
        {
            pinger->PutFunctor(boost::bind(&Pinger::Start, pinger, ponger));
            done.WaitAndReset();
        }
        state.SetItemsProcessed(state.iterations() * c_rounds);
        RunOn(a, [&]() { delete pinger; });
        RunOn(b, [&]() { delete ponger; });
    }
    BENCHMARK(BM_MsgThreadPingPong)->Name("PingPong/ours")->UseRealTime();

    void BM_AsioPingPong(benchmark::State& state)
    {
        AsioLoop loopA;
        AsioLoop loopB;
        boost::asio::io_context& a = loopA.Io();
        boost::asio::io_context& b = loopB.Io();
        Done done;
        int count = 0; // a's thread only
        std::function<void()> pong;
        std::function<void()> ping = [&]() { boost::asio::post(a, pong); };
        pong = [&]() {
            if (++count == c_rounds)
            {
                count = 0;
                done.Set();
                return;
            }
            boost::asio::post(b, ping);
        };
        for (auto _ : state)
        {
            boost::asio::post(b, ping);
            done.WaitAndReset();
        }
        state.SetItemsProcessed(state.iterations() * c_rounds);
        loopA.Stop();
        loopB.Stop();
    }
    BENCHMARK(BM_AsioPingPong)->Name("PingPong/peer")->UseRealTime();

    // A blocking call from an outside thread: posted, run, waited for.
    void BM_MsgThreadFnBlockedRoundTrip(benchmark::State& state)
    {
        BenchMsgThread t("BenchB");
        int hits = 0; // t's thread only
        const boost::function<void()> fn = [&hits]() { ++hits; };
        for (auto _ : state)
            iCore::MsgThreadFnBlocked(t, fn);
        state.SetItemsProcessed(state.iterations());
    }
    BENCHMARK(BM_MsgThreadFnBlockedRoundTrip)->Name("BlockingCall/ours")->UseRealTime();

    void BM_AsioPromiseRoundTrip(benchmark::State& state)
    {
        AsioLoop loop;
        boost::asio::io_context& io = loop.Io();
        int hits = 0; // io's thread only
        for (auto _ : state)
        {
            std::promise<void> promise;
            std::future<void> future = promise.get_future();
            boost::asio::post(io, [&]() {
                ++hits;
                promise.set_value();
            });
            future.wait();
        }
        state.SetItemsProcessed(state.iterations());
        loop.Stop();
    }
    BENCHMARK(BM_AsioPromiseRoundTrip)->Name("BlockingCall/peer")->UseRealTime();

    // Lateness of one-shot timers (from just before the start to the handler,
    // less the interval), reported as min, p50, p99 and max in microseconds;
    // alone, and with a 1 ms repeating timer beside it (argument 1) that keeps
    // the timer machinery waking every millisecond.
    const int c_latenessSamples = 300;

    void ReportLateness(benchmark::State& state, std::vector<std::int64_t>& lateUs)
    {
        if (lateUs.empty())
            return;
        std::sort(lateUs.begin(), lateUs.end());
        const auto at = [&](double q) {
            const auto i = static_cast<std::size_t>(q * static_cast<double>(lateUs.size() - 1) + 0.5);
            return static_cast<double>(lateUs[i]);
        };
        state.counters["late_min_us"] = benchmark::Counter(at(0.0));
        state.counters["late_p50_us"] = benchmark::Counter(at(0.5));
        state.counters["late_p99_us"] = benchmark::Counter(at(0.99));
        state.counters["late_max_us"] = benchmark::Counter(at(1.0));
    }

    class TimedOwner : public iCore::MsgObject
    {
    public:
        TimedOwner(iCore::MsgThread& t, Done& done) : MsgObject(t, OwnedByCreator), m_timer(this, &TimedOwner::OnTimer), m_done(done) {}
        void Arm()
        {
            m_start = Clock::now();
            m_timer.Start(c_timerIntervalMs, false);
        }
        void OnTimer(iCore::MsgTimerT<int>*)
        {
            const auto late = Clock::now() - m_start - std::chrono::milliseconds(c_timerIntervalMs);
            m_lateUs.store(std::chrono::duration_cast<std::chrono::microseconds>(late).count(), std::memory_order_relaxed);
            m_done.Set();
        }

        iCore::MsgTimerT<int> m_timer;
        std::atomic<std::int64_t> m_lateUs{0}; // relaxed: read after the completion
    private:
        Done& m_done;
        Clock::time_point m_start; // its thread only
    };

    // The 1 ms repeating timer beside the measured one, on a thread of its own.
    class BesideTicker : public iCore::MsgObject
    {
    public:
        explicit BesideTicker(iCore::MsgThread& t) : MsgObject(t, OwnedByCreator), m_timer(this, &BesideTicker::OnTimer) {}
        void OnTimer(iCore::MsgTimerT<int>*) {}

        iCore::MsgTimerT<int> m_timer;
    };

    void BM_MsgTimerLateness(benchmark::State& state)
    {
        BenchMsgThread t("BenchT");
        BenchMsgThread besideThread("BenchB");
        BesideTicker* beside = nullptr;
        if (state.range(0) != 0)
        {
            RunOn(besideThread, [&]() {
                beside = new BesideTicker(besideThread);
                beside->m_timer.Start(1, true);
            });
        }
        Done done;
        TimedOwner* o = nullptr;
        RunOn(t, [&]() { o = new TimedOwner(t, done); });
        std::vector<std::int64_t> lateUs;
        lateUs.reserve(c_latenessSamples);
        for (auto _ : state)
        {
            o->PutFunctor(boost::bind(&TimedOwner::Arm, o));
            done.WaitAndReset();
            lateUs.push_back(o->m_lateUs.load(std::memory_order_relaxed));
        }
        ReportLateness(state, lateUs);
        RunOn(t, [&]() { delete o; });
        RunOn(besideThread, [&]() { delete beside; });
    }
    BENCHMARK(BM_MsgTimerLateness)->Name("TimerLateness/ours")->ArgName("beside1ms")->Arg(0)->Arg(1)->UseRealTime()->Iterations(c_latenessSamples);

    // The peer: steady_timer on one io_context thread; the beside timer shares
    // that io_context's timer queue, as message timers share the timer thread.
    void BM_AsioTimerLateness(benchmark::State& state)
    {
        AsioLoop loop;
        boost::asio::io_context& io = loop.Io();
        boost::asio::steady_timer timer(io);
        boost::asio::steady_timer besideTimer(io);
        std::function<void(const boost::system::error_code&)> besideTick = [&](const boost::system::error_code& ec) {
            if (ec)
                return;
            besideTimer.expires_after(std::chrono::milliseconds(1));
            besideTimer.async_wait(besideTick);
        };
        if (state.range(0) != 0)
            boost::asio::post(io, [&]() { besideTick(boost::system::error_code()); });
        Done done;
        std::atomic<std::int64_t> late{0}; // relaxed: read after the completion
        std::vector<std::int64_t> lateUs;
        lateUs.reserve(c_latenessSamples);
        for (auto _ : state)
        {
            boost::asio::post(io, [&]() {
                const auto start = Clock::now();
                timer.expires_after(std::chrono::milliseconds(c_timerIntervalMs));
                timer.async_wait([&, start](const boost::system::error_code&) {
                    const auto l = Clock::now() - start - std::chrono::milliseconds(c_timerIntervalMs);
                    late.store(std::chrono::duration_cast<std::chrono::microseconds>(l).count(),
                               std::memory_order_relaxed);
                    done.Set();
                });
            });
            done.WaitAndReset();
            lateUs.push_back(late.load(std::memory_order_relaxed));
        }
        ReportLateness(state, lateUs);
        // The beside timer's chain ends with its cancellation.
        boost::asio::post(io, [&]() { besideTimer.cancel(); });
        loop.Stop();
    }
    BENCHMARK(BM_AsioTimerLateness)->Name("TimerLateness/peer")->ArgName("beside1ms")->Arg(0)->Arg(1)->UseRealTime()->Iterations(c_latenessSamples);
}
