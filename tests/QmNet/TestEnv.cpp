#include <gtest/gtest.h>

#include "Utils/DelayInit.h"

namespace
{
    // Message threads need the deferred initialisers, once per process.
    class DelayInitEnv : public testing::Environment
    {
    public:
        void SetUp() override
        {
            // Once, also when the tests are repeated within the process.
            static bool done = false;
            if (!done)
                Utils::DelayInitHost::Inst().DoInit();
            done = true;
        }
    };

    const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new DelayInitEnv());
}
