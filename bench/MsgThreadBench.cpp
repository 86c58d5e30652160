// Posted calls between two message threads and the lateness of message
// timers, side by side with boost::asio::post between two io_context threads
// and asio's steady_timer in the same program. Compare within one run only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "Utils/DelayInit.h"
#include "Utils/ThreadSyncEvent.h"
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
        InitOnce();
        iCore::MsgThread a("BenchA", Platform::Thread::NormalPriority, true, 0);
        iCore::MsgThread b("BenchB", Platform::Thread::NormalPriority, true, 0);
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
    BENCHMARK(BM_MsgThreadPost)->UseRealTime();

    void BM_AsioPost(benchmark::State& state)
    {
        boost::asio::io_context a;
        boost::asio::io_context b;
        auto guardA = boost::asio::make_work_guard(a);
        auto guardB = boost::asio::make_work_guard(b);
        std::thread ta([&]() { a.run(); });
        std::thread tb([&]() { b.run(); });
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
        guardA.reset();
        guardB.reset();
        ta.join();
        tb.join();
    }
    BENCHMARK(BM_AsioPost)->UseRealTime();

    // Lateness of one-shot timers, reported as the mean in microseconds.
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

    void BM_MsgTimerLateness(benchmark::State& state)
    {
        InitOnce();
        iCore::MsgThread t("BenchT", Platform::Thread::NormalPriority, true, 0);
        Done done;
        TimedOwner* o = nullptr;
        RunOn(t, [&]() { o = new TimedOwner(t, done); });
        std::int64_t totalUs = 0;
        for (auto _ : state)
        {
            o->PutFunctor(boost::bind(&TimedOwner::Arm, o));
            done.WaitAndReset();
            totalUs += o->m_lateUs.load(std::memory_order_relaxed);
        }
        state.counters["late_us"] = benchmark::Counter(static_cast<double>(totalUs) / state.iterations());
        RunOn(t, [&]() { delete o; });
    }
    BENCHMARK(BM_MsgTimerLateness)->UseRealTime()->Iterations(100);

    void BM_AsioTimerLateness(benchmark::State& state)
    {
        boost::asio::io_context io;
        auto guard = boost::asio::make_work_guard(io);
        std::thread th([&]() { io.run(); });
        boost::asio::steady_timer timer(io);
        Done done;
        std::atomic<std::int64_t> lateUs{0}; // relaxed: read after the completion
        std::int64_t totalUs = 0;
        for (auto _ : state)
        {
            boost::asio::post(io, [&]() {
                const auto start = Clock::now();
                timer.expires_after(std::chrono::milliseconds(c_timerIntervalMs));
                timer.async_wait([&, start](const boost::system::error_code&) {
                    const auto late = Clock::now() - start - std::chrono::milliseconds(c_timerIntervalMs);
                    lateUs.store(std::chrono::duration_cast<std::chrono::microseconds>(late).count(),
                                 std::memory_order_relaxed);
                    done.Set();
                });
            });
            done.WaitAndReset();
            totalUs += lateUs.load(std::memory_order_relaxed);
        }
        state.counters["late_us"] = benchmark::Counter(static_cast<double>(totalUs) / state.iterations());
        guard.reset();
        th.join();
    }
    BENCHMARK(BM_AsioTimerLateness)->UseRealTime()->Iterations(100);
}
