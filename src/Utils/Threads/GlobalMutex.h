#pragma once

// The process-wide recursive lock shared by code that has no lock of its own
// to use (e.g. the Qt message handler chain). Any thread may lock it; the
// holder may lock it again. Lock and unlock calls must pair up on one thread.

namespace Utils
{
    void GlobalMutextLock();
    void GlobalMutextUnlock();
}
