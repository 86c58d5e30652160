#include "ESS/ExceptionHooks.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Assert.h"
#include "ESS/ErrorCore.h"
#include "ESS/Raise.h"
#include "Support/FatalRace.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"

namespace
{
    using testing::ElementsAre;

    class HookError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    // Registered while it lives; runs its function on every exception shown.
    class FnHook : public ESS::ExceptionHook
    {
    public:
        explicit FnHook(std::function<void(const ESS::BaseException*)> fn) : m_fn(std::move(fn))
        {
            ESS::RegisterHook(this);
        }
        ~FnHook() override
        {
            if (m_registered)
                ESS::UnregisterHook(this);
        }
        FnHook(const FnHook&) = delete;
        FnHook& operator=(const FnHook&) = delete;

        void Hook(const ESS::BaseException* e) override { m_fn(e); }

        void Unregister()
        {
            m_registered = false;
            ESS::UnregisterHook(this);
        }

    private:
        const std::function<void(const ESS::BaseException*)> m_fn;
        bool m_registered = true;
    };

    void RaiseAndCatch(const std::wstring& text)
    {
        try
        {
            ESS_THROW(HookError, text);
        }
        catch (const HookError&)
        {
        }
    }

    // Each thread's hook waits until the other thread is inside the hook too,
    // which only works when no lock keeps the two chains apart.
    TEST(ExceptionHooksTest, ChainsOfTwoThreadsRunAtTheSameTime)
    {
        Gate firstIn;
        Gate secondIn;
        ThreadSafeLog log;
        FnHook hook([&](const ESS::BaseException* e) {
            const bool first = e->Message() == L"first";
            (first ? firstIn : secondIn).Open();
            const bool otherIn = (first ? secondIn : firstIn).WaitOpen();
            log.Add(std::string(first ? "first" : "second") + (otherIn ? " met" : " alone"));
        });

        std::thread other([]() { RaiseAndCatch(L"second"); });
        RaiseAndCatch(L"first");
        other.join();

        EXPECT_THAT(log.Items(), testing::UnorderedElementsAre("first met", "second met"));
    }

    // A hook of an assertion waits for another thread that raises (as the
    // start-up's hook waits for the log root that a raising thread holds): the
    // raise must not wait for the assertion in turn.
    TEST(ExceptionHooksTest, RaiseOnAnotherThreadGoesOnWhileAnAssertionsHookWaits)
    {
        EXPECT_EXIT(
            {
                ArmHangAlarm(60);
                Gate inHook;
                Gate raised;
                OnceHook assertionHook([&]() {
                    inHook.Open();
                    if (!raised.WaitOpen())
                        std::_Exit(3);
                });
                std::thread raiser([&]() {
                    if (!inHook.WaitOpen())
                        std::_Exit(4);
                    RaiseAndCatch(L"meanwhile");
                    raised.Open();
                });
                raiser.detach(); // the assertion ends it
                ESS_HALT("asserted first");
            },
            testing::KilledBySignal(SIGTERM), FatalText("asserted first"));
    }

    // A second assertion on a thread that holds a lock the first one's hook
    // waits for (an assertion under the log root's lock while another's hook
    // logs): after its wait the second ends the process itself, without hooks.
    TEST(ExceptionHooksTest, SecondAssertionHoldingWhatTheFirstsHookWaitsForEndsTheProcess)
    {
        EXPECT_EXIT(
            {
                ArmHangAlarm(60);
                ESS::detail::SetSecondAssertionWait(std::chrono::milliseconds(100));
                std::mutex root;
                Gate inHook;
                Gate rootHeld;
                OnceHook assertionHook([&]() {
                    inHook.Open();
                    if (!rootHeld.WaitOpen())
                        std::_Exit(3);
                    const std::lock_guard<std::mutex> waits(root);
                    std::_Exit(4); // never: the second assertion keeps it
                });
                std::thread second([&]() {
                    if (!inHook.WaitOpen())
                        std::_Exit(5);
                    const std::lock_guard<std::mutex> holds(root);
                    rootHeld.Open();
                    ESS_HALT("asserted under the lock");
                });
                second.detach();
                ESS_HALT("asserted first");
            },
            testing::KilledBySignal(SIGTERM), FatalText("asserted under the lock"));
    }

    // Removing hooks from inside a walk, the next one included: the walk goes
    // on with the hooks still registered and never calls a removed one.
    TEST(ExceptionHooksTest, HooksRemovedDuringAWalkAreNotCalledAgain)
    {
        std::vector<std::string> calls;
        std::unique_ptr<FnHook> next;
        std::unique_ptr<FnHook> removesItself;
        FnHook removesNext([&](const ESS::BaseException*) {
            calls.push_back("removes-next");
            if (next)
            {
                next->Unregister();
                next.reset();
            }
        });
        next = std::make_unique<FnHook>([&](const ESS::BaseException*) { calls.push_back("next"); });
        removesItself = std::make_unique<FnHook>([&](const ESS::BaseException*) {
            calls.push_back("removes-itself");
            removesItself->Unregister();
        });
        FnHook last([&](const ESS::BaseException*) { calls.push_back("last"); });

        RaiseAndCatch(L"one");
        RaiseAndCatch(L"two");
        EXPECT_THAT(calls, ElementsAre("removes-next", "removes-itself", "last", "removes-next", "last"));
    }
}
