#pragma once

// Whether and when the system's exceptions carry a stack trace, from the
// configuration. SetupErrorHandling installs two process-wide hooks:
// - the stack-trace controller (ESS::g_pExceptionStackTraceHook), asked for
//   the trace of every raised exception; it lives as long as the returned
//   object, and afterwards every exception gets a trace again;
// - the platform stack-trace hook (Platform::g_pStackTraceHook), which says
//   whether traces are enabled (raw key DisableStackTraces) and logs the first
//   report of symbol loading to the loading log; never freed.
//
//     std::unique_ptr<Utils::IVirtualDestroy> traces = AppUtils::SetupErrorHandling(AppConfigInstance());
//
// Modes (option ThreadStackCaptureMode; a text naming no mode keeps PerThreadControl):
// - PerThreadControl: a trace, except for an exception that is no assertion
//   and is marked ESS::INoStackTrace or raised on a thread that switched
//   traces off (ESS::ThreadStackTraceDisabled);
// - AlwaysOn: always a trace;  AlwaysOff: never.
//
// Threads: install and destroy at start-up, before other threads raise
// exceptions (the hook pointers are plain). The controller itself runs on any
// raising thread and reads only its mode and that thread's flag.
//
// Fatal: installing a controller while one is installed
// ("ESS::g_pExceptionStackTraceHook == nullptr").

#include <memory>

#include "QmMeta/SmartEnum.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Base/ComparableT.h"

namespace AppUtils
{
    class AppConfig;

    class ThreadStackCaptureMode : public Utils::ComparableT<ThreadStackCaptureMode>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(ThreadStackCaptureMode, (PerThreadControl, 0), (AlwaysOn, 1), (AlwaysOff, 2))
    };

    // Both hooks from config; the result is the controller.
    std::unique_ptr<Utils::IVirtualDestroy> SetupErrorHandling(const AppConfig& config);

    // The controller alone, in the mode PerThreadControl.
    std::unique_ptr<Utils::IVirtualDestroy> InstallStackTraceControllerForTest();
}
