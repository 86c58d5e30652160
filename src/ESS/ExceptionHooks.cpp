#include "ESS/ExceptionHooks.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ESS/Assert.h"
#include "ESS/ErrorCore.h"
#include "Platform/TypeName.h"
#include "Utils/App/ExceptionInfo.h"
#include "Utils/Text/StringConv.h"

namespace ESS
{
    IExceptionStackTrace* g_pExceptionStackTraceHook = nullptr;

    namespace detail
    {
        std::recursive_mutex& ErrorMutex()
        {
            static auto* const pMutex = new std::recursive_mutex();
            return *pMutex;
        }

        namespace
        {
            std::atomic<std::chrono::milliseconds::rep> g_secondAssertionWaitMs{30000};
        }

        std::chrono::milliseconds SecondAssertionWait()
        {
            return std::chrono::milliseconds(g_secondAssertionWaitMs.load());
        }

        void SetSecondAssertionWait(std::chrono::milliseconds wait)
        {
            g_secondAssertionWaitMs.store(wait.count());
        }
    }

    namespace
    {
        // Made once by the first registration, never freed.
        std::atomic<HooksList*> g_pHooksList{nullptr};
        Platform::Mutex g_creationMutex; // guards the making of the list

        // Depth of HooksList::Abort on this thread: a hook that throws on every
        // call must not make Abort re-enter the chain without end.
        thread_local int t_abortDepth = 0;

        thread_local bool t_stackTraceDisabled = false;

        // A fatal check made after the list's mutex is released: the report
        // runs the hooks, which take it.
        [[noreturn]] void Fatal(const char* condition, const CppLocation& location)
        {
            DoAssert(ToWide(condition), location, true);
            std::abort();
        }
    }

    void HooksList::Add(ExceptionHook* hook)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto p = std::find_if(m_list.begin(), m_list.end(),
                                    [hook](const Entry& e) { return e.hook == hook && !e.removed; });
        if (p != m_list.end())
        {
            lock.unlock();
            Fatal("p == m_list.end()", ESS_LOCATION);
        }
        Entry entry;
        entry.hook = hook;
        m_list.push_back(entry);
    }

    // One walk of the list on this thread: the entries it pinned, the ones
    // from `next` on still pinned. Walks of one thread nest (a hook may
    // raise), and Remove on that thread must not wait for its own pins.
    class HooksList::Walk
    {
    public:
        explicit Walk(HooksList& list) : m_list(list), m_outer(t_walk) { t_walk = this; }

        // Unpins what is left on every way out: a hook may end the walk by
        // throwing, or an assertion taken over by a HookRethrow may leave Abort.
        ~Walk()
        {
            while (next < entries.size())
                m_list.Unpin(entries[next++]);
            t_walk = m_outer;
        }

        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;

        // The pins that this thread's walks hold on entry.
        static int OwnPins(const Entry* entry)
        {
            int n = 0;
            for (const Walk* w = t_walk; w != nullptr; w = w->m_outer)
                n += static_cast<int>(std::count(w->entries.begin() + static_cast<std::ptrdiff_t>(w->next),
                                                 w->entries.end(), entry));
            return n;
        }

        std::vector<Entry*> entries;
        std::size_t next = 0;

    private:
        // The innermost walk of this thread; trivially destructible, so a raise
        // from another thread-local's destructor still finds it.
        static thread_local Walk* t_walk;

        HooksList& m_list;
        Walk* const m_outer;
    };

    thread_local HooksList::Walk* HooksList::Walk::t_walk = nullptr;

    void HooksList::Remove(ExceptionHook* hook)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto p = std::find_if(m_list.begin(), m_list.end(),
                                    [hook](const Entry& e) { return e.hook == hook && !e.removed; });
        if (p == m_list.end())
        {
            lock.unlock();
            Fatal("p != m_list.end()", ESS_LOCATION);
        }
        p->removed = true;
        // This thread's own walks cannot end while it waits here.
        const int own = Walk::OwnPins(&*p);
        m_unpinned.wait(lock, [&p, own]() { return p->pins == own; });
        if (p->pins == 0)
            m_list.erase(p);
        else
            p->orphaned = true;
    }

    void HooksList::Unpin(Entry* entry)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        --entry->pins;
        if (!entry->removed)
            return;
        if (entry->orphaned && entry->pins == 0)
            m_list.remove_if([entry](const Entry& e) { return &e == entry; });
        else
            m_unpinned.notify_all();
    }

    void HooksList::Process(const BaseException* e)
    {
        // The walk pins the hooks registered now, so that none is destroyed
        // while it may still be called, and calls them without the lock.
        Walk walk(*this);
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            for (Entry& entry : m_list)
            {
                if (entry.removed)
                    continue;
                ++entry.pins;
                walk.entries.push_back(&entry);
            }
        }
        while (walk.next < walk.entries.size())
        {
            Entry* const entry = walk.entries[walk.next];
            bool removed = false;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                removed = entry->removed;
            }
            bool stop = false;
            if (!removed)
            {
                try
                {
                    entry->hook->Hook(e);
                }
                catch (const BreakHookChain&)
                {
                    stop = true;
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
            ++walk.next;
            Unpin(entry);
            if (stop)
                return;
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
        HooksList* pList = g_pHooksList.load(std::memory_order_acquire);
        if (pList == nullptr)
        {
            const std::lock_guard<std::mutex> lock(g_creationMutex);
            pList = g_pHooksList.load(std::memory_order_relaxed);
            if (pList == nullptr)
            {
                pList = new HooksList();
                g_pHooksList.store(pList, std::memory_order_release);
            }
        }
        ESS_ASSERT(pHook);
        pList->Add(pHook);
    }

    void UnregisterHook(ExceptionHook* pHook)
    {
        HooksList* const pHooksList = g_pHooksList.load(std::memory_order_acquire);
        ESS_ASSERT(pHooksList);
        ESS_ASSERT(pHook);
        pHooksList->Remove(pHook);
    }

    void ProcessHook(const BaseException* e)
    {
        const BaseException* pE = e;
        ESS_ASSERT(pE);
        if (HooksList* const pList = g_pHooksList.load(std::memory_order_acquire))
            pList->Process(pE);
    }

    void SetExceptionStackTrace(BaseException& e)
    {
        if (g_pExceptionStackTraceHook != nullptr)
            g_pExceptionStackTraceHook->AttachStackTrace(e);
        else
            e.SetStackTrace(Platform::StackFrames::Capture());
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
            if (HooksList* const pList = g_pHooksList.load(std::memory_order_acquire))
                pList->Process(&a);
        }
    }
}
