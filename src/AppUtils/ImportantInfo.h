#pragma once

// Two start-up aids.
//
// LogImportantInfo writes one Important record that identifies the run, so
// that a log read later carries the facts needed to read it:
//     OS: <description> (ver <version>)
//     Build Original: <full build information>
//     <executable and arguments>
//     <user>@<machine>
//     UTC offset +03:00
//     PID: 4711
//     <CI job page, when the build has one>
//     debug mode is enabled!          (debug mode only)
//     Qt version: 5.15.8
// The call is traced on entry and exit ("scope> " / "scope< " and the source
// location, LogTrace). It needs the executable record (Utils::ExeName).
//
// CreateRaiiWatchdog guards a stretch of code with a delay taken from a raw
// configuration key:
//     const std::unique_ptr<Utils::RaiiWatchdog> guard = AppUtils::CreateRaiiWatchdog(key);
//     ... // a hang here ends the process with a crash report
// It needs the process configuration (AppConfigInstance).
//
// Threads: both run on the caller's thread; the watchdog's time-out runs on
// the watchdog's own thread.
//
// Fatal: a watchdog still alive when its delay has passed
// ("RaiiWatchdog, delay <ms> ms for parameter <key>").

#include <memory>
#include <string>

#include "QmLogV2/Log.h"
#include "Utils/Threads/RaiiWatchdog.h"

namespace AppUtils
{
    // The record goes to the process's root log node.
    void LogImportantInfo();
    // The same record on the given node.
    void LogImportantInfo(const QmLogV2::Log& log);

    // Null when the key is not in the configuration; BadLexicalCast when its
    // value is not a 32-bit number of milliseconds.
    std::unique_ptr<Utils::RaiiWatchdog> CreateRaiiWatchdog(const std::string& key);
}
