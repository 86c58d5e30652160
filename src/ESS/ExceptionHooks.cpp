#include "ESS/ExceptionHooks.h"

#include <algorithm>

#include <mutex>

#include "ESS/Assert.h"
#include "ESS/ErrorCore.h"
#include "Platform/TypeName.h"
#include "Utils/ExceptionInfo.h"
#include "Utils/StringConv.h"

namespace ESS
{
    IExceptionStackTrace* g_pExceptionStackTraceHook = nullptr;

    namespace detail
    {
        Platform::MutexRecursive& ErrorMutex()
        {
            static auto* const pMutex = new Platform::MutexRecursive();
            return *pMutex;
        }
    }

    namespace
    {
        HooksList* g_pHooksList = nullptr; // guarded by ErrorMutex()

        // Depth of HooksList::Abort on this thread: a hook that throws on every
        // call must not make Abort re-enter the chain without end.
        thread_local int t_abortDepth = 0;

        thread_local bool t_stackTraceDisabled = false;
    }

    void HooksList::Add(ExceptionHook* hook)
    {
        auto p = std::find(m_list.begin(), m_list.end(), hook);
        ESS_ASSERT(p == m_list.end());
        m_list.push_back(hook);
    }

    void HooksList::Remove(ExceptionHook* hook)
    {
        auto p = std::find(m_list.begin(), m_list.end(), hook);
        ESS_ASSERT(p != m_list.end());
        m_list.erase(p);
    }

    void HooksList::Process(const BaseException* e)
    {
        for (auto it = m_list.begin(); it != m_list.end();)
        {
            ExceptionHook* hook = *it++;
            try
            {
                hook->Hook(e);
            }
            catch (const BreakHookChain&)
            {
                return;
            }
            catch (const HookRethrow&)
            {
                throw;
            }
            catch (const std::exception& inHook)
            {
                Abort(&inHook);
            }
            catch (...)
            {
                Abort(nullptr);
            }
        }
    }

    void HooksList::Abort(const std::exception* e)
    {
        std::string msg = "Exception in exception hook, aborted";
        if (e != nullptr)
        {
            msg += "\n";
            msg += e->what();
        }
        // The first abort on a thread shows the assertion to the hooks; an abort
        // caused by that very run skips them.
        const bool runHooks = (t_abortDepth == 0);
        ++t_abortDepth;
        DoAssert(ToWide(msg), ESS_LOCATION, runHooks);
        std::abort();
    }

    void RegisterHook(ExceptionHook* pHook)
    {
        std::lock_guard<Platform::MutexRecursive> lock(detail::ErrorMutex());
        if (g_pHooksList == nullptr)
            g_pHooksList = new HooksList();
        ESS_ASSERT(pHook);
        g_pHooksList->Add(pHook);
    }

    void UnregisterHook(ExceptionHook* pHook)
    {
        std::lock_guard<Platform::MutexRecursive> lock(detail::ErrorMutex());
        HooksList* pHooksList = g_pHooksList;
        ESS_ASSERT(pHooksList);
        ESS_ASSERT(pHook);
        pHooksList->Remove(pHook);
    }

    void ProcessHook(const BaseException* e)
    {
        std::lock_guard<Platform::MutexRecursive> lock(detail::ErrorMutex());
        const BaseException* pE = e;
        ESS_ASSERT(pE);
        if (g_pHooksList != nullptr)
            g_pHooksList->Process(pE);
    }

    void SetExceptionStackTrace(BaseException& e)
    {
        e.SetStackTrace(g_pExceptionStackTraceHook != nullptr ? g_pExceptionStackTraceHook->GetStackTrace(e)
                                                              : Platform::GetStackTrace());
    }

    void HaltOnUnexpected(const Utils::ExceptionInfo& info, const std::wstring& where)
    {
        std::wstring msg = L"Halt on unexpected exception";
        if (!where.empty())
            msg += L" at location " + where;
        msg += L"\n" + info.ToString() + L"\n";
        DoAssert(msg, ESS_LOCATION, true);
        std::abort();
    }

    bool ThreadStackTraceDisabled()
    {
        return t_stackTraceDisabled;
    }

    void SetThreadStackTraceDisabled(bool disabled)
    {
        t_stackTraceDisabled = disabled;
    }

    ExceptionStackTraceScopedDisabler::ExceptionStackTraceScopedDisabler() : m_saved(ThreadStackTraceDisabled())
    {
        SetThreadStackTraceDisabled(true);
    }

    ExceptionStackTraceScopedDisabler::~ExceptionStackTraceScopedDisabler()
    {
        SetThreadStackTraceDisabled(m_saved);
    }

    namespace detail
    {
        void ProcessHooksForAssertion(const BaseException& a)
        {
            if (g_pHooksList != nullptr)
                g_pHooksList->Process(&a);
        }
    }
}
