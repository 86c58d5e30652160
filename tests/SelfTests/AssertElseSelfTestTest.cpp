// The soft checks' self-test, which never returns: under the hook of load
// time its first failed check is fatal; under a watching hook every failure
// reaches the hook and the run ends with ESS::NoReturnException.

#include <string>
#include <vector>

#include <QString>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/AssertElse.h"
#include "ESS/AssertElseSelfTest.h"
#include "ESS/Exception.h"
#include "SelfTests/SelfTestRun.h"
#include "Support/ScopedEnvVar.h"

namespace
{
    // Asks for every failure's text instead of ending the process.
    class WatchingHook : public ESS::AssertElse::IHook
    {
    public:
        bool EnableAssertions() override { return false; }
        bool NeedInformation(const ESS::CppLocation&) override { return true; }
        void PutInformation(const std::wstring& text) override { m_texts.push_back(text); }

        std::vector<std::wstring> m_texts;
    };

    // The test's trace record makes the log root, whose file goes to the temporary folder.
    TEST(AssertElseSelfTestDeathTest, HookOfLoadTimeEndsTheProcessAtIndexOne)
    {
        const SelfTestFolder folder;
        const ScopedEnvVar tmp("TMPDIR", folder.Tmp().string());
        EXPECT_DEATH(ESS::RunEssAssertElseTests(),
                     ">>>\nAssertion 'index < m_list\\.size\\(\\)' failed at '[^'\n]*AssertElseSelfTest\\.cpp:[0-9]+ in "
                     "[^'\n]*GetAt[^'\n]*'; info 'bad index 1 for size 1'\n<<<");
    }

    struct Failure
    {
        std::wstring m_condition;
        std::wstring m_info;
    };

    TEST(AssertElseSelfTestTest, WatchingHookGetsEveryFailureAndTheRunEndsWithNoReturn)
    {
        const SelfTestFolder folder;
        const ScopedEnvVar tmp("TMPDIR", folder.Tmp().string());
        // Installed once for the rest of the process.
        static WatchingHook hook;
        ESS::AssertElse::SetHook(hook);

        std::wstring end;
        try
        {
            ESS::RunEssAssertElseTests();
        }
        catch (const ESS::NoReturnException& e)
        {
            end = e.Message();
        }
        EXPECT_EQ(end, L"No return!");

        // GetAt(1), GetAt(2), GetAtThrow(1), then the seven overloads twice.
        std::vector<Failure> expected = {
            {L"index < m_list.size()", L"bad index 1 for size 1"},
            {L"index < m_list.size()", L"bad index 2 for size 1"},
            {L"index < m_list.size()", L""},
        };
        for (int run = 0; run < 2; ++run)
        {
            for (const wchar_t* info : {L"", L"42", L"42", L"42", L"42", L"42", L"42"})
                expected.push_back({L"false", info});
        }
        ASSERT_EQ(hook.m_texts.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
        {
            SCOPED_TRACE(i);
            const std::wstring& text = hook.m_texts[i];
            const std::wstring head = L"Assertion '" + expected[i].m_condition + L"' failed at '";
            EXPECT_EQ(text.compare(0, head.size(), head), 0) << QString::fromStdWString(text).toStdString();
            EXPECT_NE(text.find(L"AssertElseSelfTest.cpp:"), std::wstring::npos);
            const std::wstring tail = L"'; info '" + expected[i].m_info + L"'; stack:\n";
            const size_t at = text.find(L"'; info '");
            ASSERT_NE(at, std::wstring::npos);
            EXPECT_EQ(text.compare(at, tail.size(), tail), 0) << QString::fromStdWString(text).toStdString();
        }
    }
}
