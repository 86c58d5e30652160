/*
 * Checks what a failed soft check does. With the default hook it ends the process with SIGTERM and
 * a message; with a hook installed it returns false and hands the hook a finished information
 * text. The hook is process-wide and can be set once, so the fatal cases run in death-test
 * children, while the other tests share one CollectingHook and set its fields before using it.
 */
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/AssertElse.h"
#include "Support/FatalText.h"

namespace
{
    using testing::HasSubstr;
    using testing::KilledBySignal;
    using testing::StartsWith;

    class CollectingHook : public ESS::AssertElse::IHook
    {
    public:
        bool needInformation = true;
        std::vector<std::wstring> received;

        bool EnableAssertions() override { return false; }
        bool NeedInformation(const ESS::CppLocation&) override { return needInformation; }
        void PutInformation(const std::wstring& text) override { received.push_back(text); }
    };

    // The soft-check hook can be set once per process; every test that installs
    // it runs in a death-test child or shares this one instance.
    CollectingHook& InstalledHook()
    {
        // The static initialiser runs once, so SetHook() is called once however many tests ask for
        // the hook. The object is never deleted, so it also outlives static destruction.
        static CollectingHook* const pHook = [] {
            auto* p = new CollectingHook();
            ESS::AssertElse::SetHook(*p);
            return p;
        }();
        return *pHook;
    }

    // GoogleTest runs suites named *DeathTest first. A hook set earlier in the parent would be
    // inherited by a forked child, and the check would return instead of ending it.
    TEST(AssertElseDeathTest, DefaultHookMakesFailedCheckFatal)
    {
        EXPECT_EXIT(ESS::AssertElse::Process("a < b", ESS::CppLocation("t.cpp", "f", 9), "details"),
                    KilledBySignal(SIGTERM), HasSubstr(FatalMessage("Assertion 'a < b' failed at 't.cpp:9 in f'; info 'details'")));
    }

    TEST(AssertElseDeathTest, HookCanBeSetOnlyOnce)
    {
        EXPECT_EXIT(
            {
                InstalledHook();
                CollectingHook second;
                ESS::AssertElse::SetHook(second);
            },
            KilledBySignal(SIGTERM), HasSubstr(FatalMessage("(g_pHook == 0) && \"you can set hook only once\"")));
    }

    TEST(AssertElseTest, EveryFormBuildsItsInformationText)
    {
        CollectingHook& hook = InstalledHook();
        hook.needInformation = true;
        hook.received.clear();
        const ESS::CppLocation where("s.cpp", "g", 4);
        const unsigned long second = 6;
        struct Case
        {
            bool result;
            std::wstring info;
        };
        // A braced list is evaluated left to right, so received[i] belongs to cases[i].
        const Case cases[] = {
            {ESS::AssertElse::Process("e", where, "narrow"), L"narrow"},
            {ESS::AssertElse::Process("e", where, std::wstring(L"wide \u0416")), L"wide \u0416"},
            {ESS::AssertElse::Process("e", where, "n={}", 5), L"n=5"},
            {ESS::AssertElse::Process("e", where, std::string("s={}"), -1), L"s=-1"},
            {ESS::AssertElse::Process("e", where, L"w={}", 7), L"w=7"},
            {ESS::AssertElse::Process("e", where, std::wstring(L"W={}"), 8), L"W=8"},
            {ESS::AssertElse::Process("e", where, "{}/{}", 5ul, second), L"5/6"},
        };
        // Fatal on purpose: with fewer texts than cases the loop would index past the end of
        // received.
        ASSERT_EQ(hook.received.size(), std::size(cases));
        for (std::size_t i = 0; i < std::size(cases); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_FALSE(cases[i].result);
            EXPECT_THAT(hook.received[i], StartsWith(L"Assertion 'e' failed at 's.cpp:4 in g'; info '" + cases[i].info +
                                                     L"'; stack:\n0 "));
        }
    }

    TEST(AssertElseTest, NoInformationWantedMeansFalseAndNothingBuilt)
    {
        CollectingHook& hook = InstalledHook();
        hook.needInformation = false;
        hook.received.clear();
        bool built = false;
        // The lambda sets the flag only when it is called, which shows whether the text was built.
        EXPECT_FALSE(ESS::AssertElse::DoProcess("e", ESS::CppLocation(), [&] {
            built = true;
            return std::wstring(L"x");
        }));
        EXPECT_FALSE(built);
        EXPECT_TRUE(hook.received.empty());
    }

    TEST(AssertElseTest, ToStrWidensByteByByte)
    {
        // No UTF-8 decoding: the bytes c3 a9 become two characters, so three bytes give three wide
        // characters.
        EXPECT_EQ(ESS::AssertElse::ToStr("a\xc3\xa9"), std::wstring(L"a\u00c3\u00a9"));
    }
}
