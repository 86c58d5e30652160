#pragma once

// The exit path: every fatal path ends in ExitWithMessage, which notifies the
// exit handles (phase 0, then phase 1), writes "Aborted! <time>" and the message
// to the standard error stream, and raises SIGTERM.

#include <string>

#include <boost/function.hpp>

#include "Utils/Base/Notification.h"

namespace Platform
{
    // Description of an operating-system exception; none exist on this platform.
    class SysExceptionInfoBase
    {
    public:
        virtual ~SysExceptionInfoBase() = default;
    };

    struct ExitInformation
    {
        int phase = 0;            // 0: first notice, 1: final notice
        std::wstring message;     // full description of why the process ends
        std::wstring details;     // short form
        const SysExceptionInfoBase* info = nullptr;
    };

    using ExitHandleFn = boost::function<void(const ExitInformation&)>;

    // Subscribes fn; the subscription lasts as long as the returned handle.
    Utils::NotificationHandle SetExitHandle(const ExitHandleFn& fn);
    void NotifyExitHandles(const ExitInformation& information);

    // Returns only if the process survives SIGTERM.
    void ExitWithMessage(const std::wstring& message, const std::wstring& details,
                         const SysExceptionInfoBase* info);

    // As ExitWithMessage, without notifying the exit handles: for a fatal path
    // that may hold a lock a handle needs.
    void ExitWithoutHandles(const std::wstring& message);

    // Plain ways out: SIGTERM to the own process, nothing else.
    void AppAbort(const std::wstring& message);
    void AppExit();

    namespace PlatformShared
    {
        void ExitWithMessage(const std::wstring& message, const std::wstring& details,
                             const SysExceptionInfoBase* info);
    }
}
