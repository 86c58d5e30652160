#pragma once

// The plug-in's crash hook: once installed, a fatal end of the process writes
// a crash report into the versioned crash-report folder of the VDI mode.
//
// Needs the process-wide configuration and application set-up. Installs
// nothing when a hook is already installed in the process or when the
// configuration's VdiCrashHookEnabled is false; both refusals are only
// logged (root log, info).
//
// Threads: the start-up thread, once the set-up exists.

namespace VdiCommon
{
    void InstallCrashHook();
}
