#include "Support/DelayInitEnv.h"

namespace
{
    // The network thread has a node in the default log tree.
    const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));
}
