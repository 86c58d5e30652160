#pragma once

// The framework start-up: turns a bare process, or the plug-in library inside
// its host, into one where the framework may run. It records the executable
// and its arguments, sets QT_BEARER_POLL_TIMEOUT to "-1", runs the deferred
// initialisers, installs an exception hook that logs every traceable ESS
// exception to "R.ESS" (Error) and a Qt message hook that logs Qt's messages
// to "R.QtMsg" (tags "QtDebug", "QtWarning", "QtCritical", "QtFatal",
// "QtInfo"), and writes a start banner to the fallback debug log.
//
//     std::unique_ptr<Utils::IVirtualDestroy> keep = AppStartWithAsyncDest(1, argv);  // plug-in
//     return AppStart(argc, argv);                                                   // program
//
// Threads: the start-up runs once per process, on the calling thread, before
// any framework thread exists. The hooks run on whatever thread raises an
// exception or emits a Qt message, on several threads at once (the exception
// hook only writes a record, which the log root serialises).
//
// Fatal: a second start-up or argc below 1 (the executable record's and the
// deferred initialisers' own checks); AppExceptionHook::Hook(nullptr)
// ("pE != 0").

#include <memory>
#include <string>

#include "ESS/ExceptionHooks.h"
#include "Utils/Base/BasicInterface.h"

class QLoggingCategory;

// Registered with the error subsystem while it lives; logs each exception
// raised through it, unless its type carries ESS::INonTraceable.
class AppExceptionHook : public ESS::ExceptionHook
{
public:
    AppExceptionHook();
    ~AppExceptionHook() override;
    AppExceptionHook(const AppExceptionHook&) = delete;
    AppExceptionHook& operator=(const AppExceptionHook&) = delete;

    void Hook(const ESS::BaseException* pE) override;
};

// The start-up. argv[0] is the executable's (or the plug-in's) path. The
// result holds both hooks; destroying it removes them. An exception from any
// step leaves here with no hook installed.
__attribute__((visibility("default")))
std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char** argv);

// A whole stand-alone program: the start-up, the application entry "app" (in
// debug mode "/entry <name>" picks another) and the tear-down. Returns the
// entry's exit code.
__attribute__((visibility("default")))
int AppStart(int argc, char** argv);

// The category "vantor.appstart", made at the first call.
QLoggingCategory& g_qtLogCatergoryAppStart();

// Demonstration run (exported from libSonvale) of the Qt message hook: a
// debug message and, when the category "vantor.appstart" lets it through,
// the critical "Hello world!" of that category go to the current Qt handler;
// "to hook..." goes to the framework's hook while a handler holds it;
// "to default handler..." (a warning) goes to the handler that was current
// before. Needs the framework's start (its deferred initialisers): before
// it, the hook's fatal assertion "g_qtTags" ends the process.
__attribute__((visibility("default")))
void TestQtLogHook();

namespace AppStartDetails
{
    // The macOS start-up step: appends the bundle's "Frameworks" folder (beside
    // the executable's folder) to DYLD_LIBRARY_PATH unless the variable already
    // contains it, and notes the new value in the debug log.
    void AddFrameworksToDyldPath(const std::string& exePath);
}
