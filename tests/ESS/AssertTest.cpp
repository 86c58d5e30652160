/*
 * Checks the fatal paths, mostly in death-test children, by the signal that ends the child and the
 * text on its stderr. A failed assertion goes to the registered exception hooks first; a hook that
 * throws HookRethrow takes it over, otherwise the exit follows. The exit notifies its handles with
 * phase 0, writes the "Aborted!" text, notifies them with phase 1 and raises SIGTERM. The last
 * tests cover the per-thread stack trace switch and the replaceable stack provider, which they set
 * back by hand because they run in the test process itself.
 */
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include <boost/assert.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Assert.h"
#include "ESS/ExceptionHooks.h"
#include "ESS/Raise.h"
#include "Platform/Exit.h"
#include "Support/FatalText.h"
#include "Utils/App/ExceptionInfo.h"

namespace
{
    using testing::AllOf;
    using testing::ContainsRegex;
    using testing::HasSubstr;
    using testing::KilledBySignal;
    using testing::Not;

    // Prints every notice it receives, so the order shows in the child's stderr.
    void SubscribeTracingExitHandle(Utils::NotificationHandle& keep)
    {
        // The characters of details are copied one by one into a narrow string, which keeps the
        // ASCII texts used here intact.
        keep = Platform::SetExitHandle([](const Platform::ExitInformation& info) {
            std::cerr << "[handle phase " << info.phase << " details=" << std::string(info.details.begin(), info.details.end())
                      << "]" << std::endl;
        });
    }

    TEST(DoAssertTest, WithoutHooksWritesExitTextAndSignals)
    {
        const int x = 1;
        // The leading ^ demands that nothing is printed before the exit text. The time stamp is
        // matched by its shape only, since its value changes with each run.
        EXPECT_EXIT(ESS_ASSERT(x == 2), KilledBySignal(SIGTERM),
                    AllOf(ContainsRegex("^\n\nAborted! [0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"),
                          HasSubstr("Exception \n>>>\nx == 2\n<<<\nESS::Assertion in thread "),
                          HasSubstr("AssertTest.cpp:"), HasSubstr("\n* Stack trace *\n0 ")));
    }

    TEST(DoAssertTest, HooksSeeTheAssertionBeforeExit)
    {
        struct PrintingHook : ESS::ExceptionHook
        {
            void Hook(const ESS::BaseException* e) override
            {
                std::cerr << "[hook saw assertion: " << (dynamic_cast<const ESS::Assertion*>(e) != nullptr) << "]"
                          << std::endl;
            }
        };
        // The hook is static because it is never unregistered and so has to stay valid until the
        // child ends. The pattern fixes the order: the hook's line, with the cast's result printed
        // as 1, must come before "Aborted!".
        EXPECT_EXIT(
            {
                static PrintingHook hook;
                ESS::RegisterHook(&hook);
                ESS_HALT("halted");
            },
            KilledBySignal(SIGTERM), ContainsRegex("\\[hook saw assertion: 1\\].*Aborted! .*>>>\nhalted\n<<<"));
    }

    TEST(DoAssertTest, HookRethrowTakesTheAssertionOverAndNothingExits)
    {
        struct TakingHook : ESS::ExceptionHook
        {
            void Hook(const ESS::BaseException* e) override
            {
                // Only an assertion is answered with a throw; any other exception shown to the
                // hook passes through unchanged.
                if (dynamic_cast<const ESS::Assertion*>(e) != nullptr)
                    ESS_THROW(ESS::HookRethrow, L"taken over");
            }
        };
        TakingHook hook;
        ESS::RegisterHook(&hook);
        bool caught = false;
        try
        {
            ESS_HALT("suppressed");
        }
        catch (const ESS::HookRethrow&)
        {
            caught = true;
        }
        // The hook is a local of the test process, so it must be unregistered before it goes out
        // of scope, or later raises would call a dead object.
        ESS::UnregisterHook(&hook);
        EXPECT_TRUE(caught);
    }

    TEST(ExitPathTest, HandlesGetPhaseZeroThenOne)
    {
        // The pattern is anchored at both ends, so it fixes the whole output: phase 0, the text,
        // phase 1, nothing else. The handles get the second argument, "short", while the written
        // text is the first one.
        EXPECT_EXIT(
            {
                Utils::NotificationHandle h;
                SubscribeTracingExitHandle(h);
                Platform::ExitWithMessage(L"full text", L"short", nullptr);
            },
            KilledBySignal(SIGTERM),
            ContainsRegex("^\\[handle phase 0 details=short\\]\n\n\nAborted! [^\n]+\nfull text\n"
                          "\\[handle phase 1 details=short\\]\n$"));
    }

    TEST(ExitPathTest, EmptyMessageBecomesNoDescription)
    {
        EXPECT_EXIT(Platform::ExitWithMessage(L"", L"", nullptr), KilledBySignal(SIGTERM),
                    HasSubstr("\n<no description>\n"));
    }

    TEST(ExitPathTest, MessageIsWrittenInUtf8)
    {
        // Cyrillic, CJK and a character outside the BMP: two, three and four bytes each.
        EXPECT_EXIT(Platform::ExitWithMessage(L"\u0420\u0443\u0441 \u4e2d\u6587 \U0001F642 Winter is coming...", L"",
                                              nullptr),
                    KilledBySignal(SIGTERM),
                    ContainsRegex("^\n\nAborted! [^\n]+\n\xd0\xa0\xd1\x83\xd1\x81 \xe4\xb8\xad\xe6\x96\x87 "
                                  "\xf0\x9f\x99\x82 Winter is coming\\.\\.\\.\n$"));
    }

    TEST(ExitPathTest, AssertionInsideExitHandleIsNestedExitThatSkipsHandles)
    {
        EXPECT_EXIT(
            {
                static Utils::NotificationHandle h = Platform::SetExitHandle([](const Platform::ExitInformation& info) {
                    std::cerr << "[handle phase " << info.phase << "]" << std::endl;
                    // By phase 1 the text "first" is already written, so this halt starts a second
                    // exit inside the first. That exit writes its own text and "Recursive exit!"
                    // but must not notify the handles again, hence no phase 0 may follow phase 1.
                    if (info.phase == 1)
                        ESS_HALT("crash in handle");
                });
                Platform::ExitWithMessage(L"first", L"", nullptr);
            },
            KilledBySignal(SIGTERM),
            AllOf(ContainsRegex("\\[handle phase 0\\].*\nfirst\n\\[handle phase 1\\]\n\n\nAborted! [^\n]+\nException "
                                "\n>>>\ncrash in handle\n<<<.*\n\nRecursive exit!\n$"),
                  Not(ContainsRegex("phase 1\\].*phase 0"))));
    }

    TEST(ExitPathTest, HostThatSurvivesSignalGetsControlBackAndSiteAborts)
    {
        // With SIGTERM ignored the exit cannot end the process and returns to its caller. ESS_HALT
        // must not return, so it falls back to abort, which is why the child ends with SIGABRT.
        EXPECT_EXIT(
            {
                std::signal(SIGTERM, SIG_IGN);
                Platform::ExitWithMessage(L"ignored", L"", nullptr);
                std::cerr << "[returned]" << std::endl;
                ESS_HALT("then fatal");
            },
            KilledBySignal(SIGABRT), HasSubstr("ignored\n[returned]"));
    }

    TEST(ExitPathTest, AppAbortAndAppExitOnlySignal)
    {
        EXPECT_EXIT(Platform::AppAbort(L"unused"), KilledBySignal(SIGTERM), Not(HasSubstr("Aborted!")));
        EXPECT_EXIT(Platform::AppExit(), KilledBySignal(SIGTERM), Not(HasSubstr("Aborted!")));
    }

    TEST(HaltOnUnexpectedTest, MessageNamesPlaceAndException)
    {
        const Utils::ExceptionInfo info("St13runtime_error", L"boom");
        EXPECT_EXIT(ESS::HaltOnUnexpected(info, L"Worker"), KilledBySignal(SIGTERM),
                    HasSubstr(">>>\nHalt on unexpected exception at location Worker\nException type 'St13runtime_error' "
                              "info 'boom'\n\n<<<"));
        // An empty place drops the " at location ..." part instead of leaving it blank.
        EXPECT_EXIT(ESS::HaltOnUnexpected(info, L""), KilledBySignal(SIGTERM),
                    HasSubstr(">>>\nHalt on unexpected exception\nException type"));
    }

    TEST(BoostAssertTest, FailedBoostAssertionIsFatal)
    {
        const int n = 0;
        EXPECT_EXIT(BOOST_ASSERT(n == 1), KilledBySignal(SIGTERM), HasSubstr(FatalMessage("n == 1")));
        EXPECT_EXIT(BOOST_ASSERT_MSG(n == 1, "why"), KilledBySignal(SIGTERM), HasSubstr(FatalMessage("n == 1 (why)")));
    }

    TEST(StackTraceSwitchTest, NestedDisablersRestoreInReverseOrder)
    {
        EXPECT_FALSE(ESS::ThreadStackTraceDisabled());
        {
            ESS::ExceptionStackTraceScopedDisabler outer;
            EXPECT_TRUE(ESS::ThreadStackTraceDisabled());
            // Switched back by hand while outer still lives, so inner starts from false. The
            // values run false, true, false, true, false, and leaving the inner scope must give
            // false although outer is still there.
            ESS::SetThreadStackTraceDisabled(false);
            {
                ESS::ExceptionStackTraceScopedDisabler inner;
                EXPECT_TRUE(ESS::ThreadStackTraceDisabled());
            }
            EXPECT_FALSE(ESS::ThreadStackTraceDisabled());
        }
        EXPECT_FALSE(ESS::ThreadStackTraceDisabled());

        // Starts as true, so a false afterwards proves that the other thread wrote it and did not
        // see this thread's setting. The join comes before the read.
        bool otherThread = true;
        ESS::SetThreadStackTraceDisabled(true);
        std::thread([&] { otherThread = ESS::ThreadStackTraceDisabled(); }).join();
        EXPECT_FALSE(otherThread);
        ESS::SetThreadStackTraceDisabled(false);
    }

    TEST(StackProviderTest, InstalledProviderSuppliesTheStack)
    {
        struct Provider : ESS::IExceptionStackTrace
        {
            std::string GetStackTrace(const ESS::BaseException& e) override
            {
                return "provided for " + std::string(e.Message().begin(), e.Message().end());
            }
        } provider;
        ESS::g_pExceptionStackTraceHook = &provider;
        ESS::Exception e(L"x", ESS::CppLocation());
        ESS::SetExceptionStackTrace(e);
        // Cleared before provider goes out of scope, as the global holds a bare pointer to it.
        // Stack() is read only afterwards, so the provider must have been asked during
        // SetExceptionStackTrace().
        ESS::g_pExceptionStackTraceHook = nullptr;
        EXPECT_EQ(e.Stack(), "provided for x");
    }
}
