#pragma once

// MsgProcessor: runs one message at a time for one executing thread. It owns
// the message while it runs, shows it to an optional profiler, offers an
// escaping std::exception to its error hooks, and deletes the message
// afterwards whatever happened. An exception no hook handles goes on to the
// caller after the message has been deleted.
//
// Threads: one processor belongs to one thread and has no lock. Hooks and the
// profiler are held by counted references and must outlive their use here.
//
// Fatal: a null message ("pT != 0"); processing re-entered from inside a
// message (empty text); an empty hook ("!hook.IsEmpty()").

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Utils/Base/BasicInterface.h"
#include "Utils/Memory/SafeRef.h"

namespace iCore
{
    class MsgBase;
    class MsgThreadActivity;

    class IMsgProcessorErrorHook : public Utils::IBasicInterface
    {
    public:
        // Set handled to true to swallow the exception.
        virtual void OnMsgException(const std::exception& e, MsgBase* pMsg, bool& handled) = 0;
    };

    // BeforeMsg and AfterMsg run on the processor's thread; Report may come
    // from any thread meanwhile (the thread monitor): a profiler guards its
    // own state.
    class IMsgProcessorProfiler : public Utils::IBasicInterface
    {
    public:
        using MsgHolder = boost::shared_ptr<MsgBase>;

        virtual void BeforeMsg(const MsgHolder& msg) = 0;
        virtual void AfterMsg(const MsgHolder& msg) = 0;
        // The thread monitor's text report.
        virtual void Report(std::string& out) = 0;
    };

    class MsgProcessor
    {
    public:
        MsgProcessor() = default;
        ~MsgProcessor();

        MsgProcessor(const MsgProcessor&) = delete;
        MsgProcessor& operator=(const MsgProcessor&) = delete;

        // Takes ownership of pT.
        void DoProcessMsg(MsgBase* pT);
        void ExecuteMsgWithHook(MsgBase* pMsg);
        void AddErrorHook(Utils::SafeRef<IMsgProcessorErrorHook> hook);
        void SetProfiler(Utils::SafeRef<IMsgProcessorProfiler> profiler);
        // Publishes each message to a freeze watchdog while it runs and holds
        // its deletion until no watchdog reads it; null (the default): nothing.
        void SetActivity(MsgThreadActivity* pActivity) { m_pActivity = pActivity; }

        // The message being processed, null between messages; for the
        // processor's own thread only.
        MsgBase* CurrentMsg() const { return m_current; }

    private:
        class Finisher;

        std::vector<Utils::SafeRef<IMsgProcessorErrorHook>> m_hooks; // in the order added
        // Owned from the start of processing to its end; shared with the
        // profiler through m_holder only when one is set.
        MsgBase* m_current = nullptr;
        boost::shared_ptr<MsgBase> m_holder;
        Utils::SafeRef<IMsgProcessorProfiler> m_profiler;
        MsgThreadActivity* m_pActivity = nullptr;
    };
}
