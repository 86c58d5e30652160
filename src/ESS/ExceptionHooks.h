#pragma once

// Exception hooks: every raised exception and every fatal assertion is shown
// to the registered hooks, in registration order, on the raising thread.
//
// No lock is held while a hook runs: hooks log, and a thread may raise while
// it holds the log root's lock (or any other), so a chain that ran under a
// lock of its own would wait on that thread while it waits on the chain.
// Chains of different threads may therefore run at the same time, and a hook
// must be safe to call from several threads at once. Fatal assertions still
// come one at a time (ESS::DoAssert holds the error subsystem's mutex to the
// end), but a raise beside one goes on. A hook may raise or assert on its own
// thread.

#include <condition_variable>
#include <list>
#include <string>

#include "ESS/Exception.h"
#include "Platform/Mutex.h"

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

    // The process-wide ordered hook list. Hooks are owned by whoever registered
    // them. Its mutex guards the list alone and is never held while a hook runs.
    class HooksList
    {
    public:
        void Add(ExceptionHook* hook);
        // Returns once no other thread is inside the hook or about to call it,
        // so that its owner may destroy it: the caller must not hold a lock
        // that a hook takes. A hook may remove itself.
        void Remove(ExceptionHook* hook);
        // Runs every hook registered when it starts, unless it is removed
        // meanwhile; BreakHookChain stops the walk, HookRethrow escapes,
        // anything else thrown by a hook is fatal.
        void Process(const BaseException* e);
        [[noreturn]] void Abort(const std::exception* e);

    private:
        struct Entry
        {
            ExceptionHook* hook = nullptr;
            int pins = 0;          // walks of any thread that may still call the hook
            bool removed = false;  // no new walk takes it
            bool orphaned = false; // removed from inside a walk: its last unpin erases it
        };

        class Walk;

        void Unpin(Entry* entry);

        Platform::Mutex m_mutex;
        std::condition_variable m_unpinned; // bound to m_mutex
        std::list<Entry> m_list;            // guarded by m_mutex; nodes stay where they are
    };

    void RegisterHook(ExceptionHook* hook);
    void UnregisterHook(ExceptionHook* hook);
    void ProcessHook(const BaseException* e);

    // Provider of stack traces for raised exceptions; installed by the application.
    class IExceptionStackTrace
    {
    public:
        virtual ~IExceptionStackTrace() = default;
        // The trace of e as text, now; empty for none.
        virtual std::string GetStackTrace(const BaseException& e) = 0;
        // Gives e its trace: by default the text of GetStackTrace. A provider
        // of the calling thread's own trace attaches its frames instead
        // (Platform::StackFrames), whose text is made only when asked for.
        virtual void AttachStackTrace(BaseException& e) { e.SetStackTrace(GetStackTrace(e)); }
    };
    extern IExceptionStackTrace* g_pExceptionStackTraceHook;

    // Attaches the provider's stack, or the calling thread's frames.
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
