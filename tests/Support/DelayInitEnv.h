#pragma once

// Message threads need the deferred initialisers, run once per test process
// (also when the tests are repeated within it). A binary that links the
// default log instance needs the executable name first, as the framework's
// start-up gives it. Register one per test binary:
//   const auto* const g_env = testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(false));

#include <cerrno>

#include <gtest/gtest.h>

#include "Utils/App/DelayInit.h"
#include "Utils/App/ExeName.h"

namespace TestSupport
{
    class DelayInitEnv : public testing::Environment
    {
    public:
        explicit DelayInitEnv(bool withExeName) : m_withExeName(withExeName) {}

        void SetUp() override
        {
            static bool done = false;
            if (done)
                return;
            done = true;
            if (m_withExeName)
            {
                char* argv[] = {program_invocation_name, nullptr};
                Utils::ExeName::Init(1, argv, "{", "}");
            }
            Utils::DelayInitHost::Inst().DoInit();
        }

    private:
        const bool m_withExeName;
    };
}
