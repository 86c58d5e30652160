/*
 * Checks Utils::AliveCallback, which wraps a handler so that calling it after the guard is gone
 * does nothing. The guard is a member of the object that hands out handlers, so destroying that
 * object is what disarms them. With the strategy used here, running a handler and destroying the
 * guard are bound to one thread, and a breach ends the process; copies of a handler may be made
 * and dropped on another thread. The tests cover live, orphaned and throwing handlers, several
 * signatures and the fatal checks.
 */
#include <csignal>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/error_code.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Memory/AliveCallback.h"

namespace
{
    using Guard = Utils::AliveCallback<Utils::details::AliveCallbackStrategyThreadUnsafe>;
    using ErrorCode = boost::system::error_code;

    // An object that starts asynchronous work and wraps its handlers.
    class Owner
    {
    public:
        // The handler keeps a reference to log, so the string must outlive each call that really
        // runs.
        boost::function<void(const ErrorCode&, std::uint64_t)> ReadHandler(std::string& log)
        {
            return m_alive(boost::function<void(const ErrorCode&, std::uint64_t)>(
                [&log](const ErrorCode& ec, std::uint64_t bytes)
                { log += ec.message() + "/" + std::to_string(bytes) + ";"; }));
        }

        boost::function<void()> Job(int& runs)
        {
            return m_alive(boost::function<void()>([&runs]() { ++runs; }));
        }

    private:
        // Its destruction together with the Owner turns the handlers given out before into no-ops.
        Guard m_alive;
    };

    TEST(AliveCallbackTest, WrappedHandlerRunsWithItsArgumentsWhileOwnerLives)
    {
        Owner owner;
        std::string log;
        const auto read = owner.ReadHandler(log);
        // The count is above 2^32, so the wrapper would be caught cutting the 64-bit argument.
        // Arguments must arrive unchanged and in order.
        read(boost::asio::error::eof, 1234567890123ULL);
        read(ErrorCode(), 0);
        EXPECT_EQ(log, ErrorCode(boost::asio::error::eof).message() + "/1234567890123;" + ErrorCode().message() +
                           "/0;");

        int runs = 0;
        owner.Job(runs)();
        EXPECT_EQ(runs, 1);
    }

    TEST(AliveCallbackTest, EverySignatureOfTheNetworkHandlersCanBeWrapped)
    {
        Guard guard;
        int calls = 0;
        guard(boost::function<void(const ErrorCode&)>([&](const ErrorCode&) { ++calls; }))(ErrorCode());
        // A wrong value adds 100 instead of 1, so the total of 4 proves both that the four
        // handlers ran once and that -5 arrived intact.
        guard(boost::function<void(const ErrorCode&, std::int32_t)>(
            [&](const ErrorCode&, std::int32_t value) { calls += (value == -5) ? 1 : 100; }))(ErrorCode(), -5);
        guard(boost::function<void(const ErrorCode&, boost::asio::ip::tcp::resolver::iterator)>(
            [&](const ErrorCode&, boost::asio::ip::tcp::resolver::iterator) { ++calls; }))(
            ErrorCode(), boost::asio::ip::tcp::resolver::iterator());
        guard(boost::function<void(const ErrorCode&, boost::asio::ip::udp::resolver::iterator)>(
            [&](const ErrorCode&, boost::asio::ip::udp::resolver::iterator) { ++calls; }))(
            ErrorCode(), boost::asio::ip::udp::resolver::iterator());
        EXPECT_EQ(calls, 4);
    }

    TEST(AliveCallbackTest, HandlersOutlivingTheirOwnerDoNothing)
    {
        auto owner = std::make_unique<Owner>();
        std::string log;
        int runs = 0;
        // Both handlers are taken while the owner lives and called after it is gone, the order in
        // which an asynchronous operation may complete late.
        const auto read = owner->ReadHandler(log);
        const auto job = owner->Job(runs);
        owner.reset();

        // log and runs are still alive, so a handler that ran would leave a visible trace in them.
        read(ErrorCode(), 5);
        job();
        EXPECT_EQ(log, "");
        EXPECT_EQ(runs, 0);
    }

    TEST(AliveCallbackTest, WrappedHandlersMayBeCopiedAndDestroyedOnAnyThread)
    {
        auto owner = std::make_unique<Owner>();
        int runs = 0;
        auto job = owner->Job(runs);
        // The handler moves into the thread, which copies it and clears both copies without
        // calling either, as a call there would be fatal. The lambda is mutable because clear()
        // changes the captured handler.
        std::thread other(
            [moved = std::move(job)]() mutable
            {
                boost::function<void()> copy = moved;
                copy.clear();
                moved.clear();
            });
        other.join();
        // Done after the join and on the thread that created the owner, since destroying it
        // elsewhere is fatal.
        owner.reset();
        EXPECT_EQ(runs, 0);
    }

    TEST(AliveCallbackTest, ExceptionOfTheHandlerReachesTheCaller)
    {
        Guard guard;
        // The wrapper neither swallows nor translates what the handler throws; the caller has to
        // deal with it.
        const auto job = guard(boost::function<void()>([]() { throw std::runtime_error("handler failed"); }));
        EXPECT_THROW(job(), std::runtime_error);
    }

    TEST(AliveCallbackDeathTest, ConfinementBreachesAreFatal)
    {
        // First breach: a call from another thread while the owner lives. The owner is created
        // inside the statement, so the whole scenario plays out in the child process.
        EXPECT_EXIT(
            {
                Owner owner;
                int runs = 0;
                const auto job = owner.Job(runs);
                std::thread other([&job]() { job(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));

        // Second breach: the owner is already gone, so the call would have nothing to run, yet the
        // thread is checked all the same.
        EXPECT_EXIT(
            {
                int runs = 0;
                boost::function<void()> job;
                {
                    Owner owner;
                    job = owner.Job(runs);
                }
                std::thread other([&job]() { job(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));

        // Third breach: the last reset comes from another thread, so the guard is destroyed
        // outside the thread it belongs to.
        EXPECT_EXIT(
            {
                auto owner = std::make_unique<Owner>();
                std::thread other([&owner]() { owner.reset(); });
                other.join();
            },
            testing::KilledBySignal(SIGTERM), FatalText("Current()"));
    }

    // MakeCallback takes a shared pointer that must point to the very proxy it is called on. Both
    // proxies have the same type and share one checker, so the identity of the pointer is the one
    // thing that can fail here.
    TEST(AliveCallbackDeathTest, WrappingWithAnotherProxysPointerIsFatal)
    {
        const auto checker = boost::make_shared<Utils::ThreadContextChecker>(false);
        const auto proxy = boost::make_shared<Guard::Proxy>(checker);
        const auto other = boost::make_shared<Guard::Proxy>(checker);
        EXPECT_EXIT(proxy->MakeCallback(other, boost::function<void()>([]() {})), testing::KilledBySignal(SIGTERM),
                    FatalText("ptr.get() == this"));
        // Repeats the check with a handler that takes an argument, as the rule must hold for that
        // signature too.
        EXPECT_EXIT(proxy->MakeCallback(other, boost::function<void(const ErrorCode&)>([](const ErrorCode&) {})),
                    testing::KilledBySignal(SIGTERM), FatalText("ptr.get() == this"));
    }
}
