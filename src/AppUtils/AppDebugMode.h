#pragma once

// The process-wide debug switch: a "debug.mode" marker (file, folder, any
// kind of entry) beside the executable. Looked for once, at the first
// question, and fixed afterwards. The first question must come from one
// thread before others ask (the framework's start-up); later reads are free.

namespace AppUtils
{
    bool AppDebugMode();
}

// A host that must not get a console window sets it before the first question.
extern __attribute__((visibility("default"))) bool g_debugModeNoConsole;
