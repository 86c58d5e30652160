#pragma once

// Exception hooks: every raised exception and every fatal assertion is shown
// to the registered hooks, in registration order, under the error subsystem's
// recursive mutex (so chains never run concurrently, and a hook may raise on
// the same thread).

#include <list>
#include <string>

#include "ESS/Exception.h"

namespace Utils
{
    struct ExceptionInfo;
}

namespace ESS
{
    class ExceptionHook
    {
    public:
        virtual ~ExceptionHook() = default;
        virtual void Hook(const BaseException* e) = 0;
    };

    // The process-wide ordered hook list. Hooks are owned by whoever registered them.
    class HooksList
    {
    public:
        void Add(ExceptionHook* hook);
        void Remove(ExceptionHook* hook);
        // Runs every hook; BreakHookChain stops the walk, HookRethrow escapes,
        // anything else thrown by a hook is fatal.
        void Process(const BaseException* e);
        [[noreturn]] void Abort(const std::exception* e);

    private:
        std::list<ExceptionHook*> m_list;
    };

    void RegisterHook(ExceptionHook* hook);
    void UnregisterHook(ExceptionHook* hook);
    void ProcessHook(const BaseException* e);

    // Provider of stack traces for raised exceptions; installed by the application.
    class IExceptionStackTrace
    {
    public:
        virtual ~IExceptionStackTrace() = default;
        virtual std::string GetStackTrace(const BaseException& e) = 0;
    };
    extern IExceptionStackTrace* g_pExceptionStackTraceHook;

    // Attaches the provider's stack, or the calling thread's stack trace.
    void SetExceptionStackTrace(BaseException& e);

    // Fatal end after an exception nobody caught; `where` names the guarded place.
    [[noreturn]] void HaltOnUnexpected(const Utils::ExceptionInfo& info, const std::wstring& where);

    // Per-thread switch read by the application's stack-trace provider.
    bool ThreadStackTraceDisabled();
    void SetThreadStackTraceDisabled(bool disabled);

    class ExceptionStackTraceScopedDisabler
    {
    public:
        ExceptionStackTraceScopedDisabler();
        virtual ~ExceptionStackTraceScopedDisabler();
        ExceptionStackTraceScopedDisabler(const ExceptionStackTraceScopedDisabler&) = delete;
        ExceptionStackTraceScopedDisabler& operator=(const ExceptionStackTraceScopedDisabler&) = delete;

    private:
        bool m_saved;
    };
}
