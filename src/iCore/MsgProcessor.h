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

#include "ESS/CppLocation.h"
#include "Utils/BasicInterface.h"
#include "Utils/SafeRef.h"

namespace iCore
{
    class MsgBase;

    class IMsgProcessorErrorHook : public Utils::IBasicInterface
    {
    public:
        // Set handled to true to swallow the exception.
        virtual void OnMsgException(const std::exception& e, MsgBase* pMsg, bool& handled) = 0;
    };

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
        // The same for a shared message: the processor drops its reference
        // when done, and the message dies with the last one.
        void DoProcessSharedMsg(const boost::shared_ptr<MsgBase>& msg);
        void ExecuteMsgWithHook(MsgBase* pMsg);
        void AddErrorHook(Utils::SafeRef<IMsgProcessorErrorHook> hook);
        void SetProfiler(Utils::SafeRef<IMsgProcessorProfiler> profiler);

        // The message being processed, null between messages; for the
        // processor's own thread only.
        MsgBase* CurrentMsg() const { return m_current.get(); }

    private:
        // Re-entry is reported at the caller's location.
        void Process(boost::shared_ptr<MsgBase> msg, const ESS::CppLocation& caller);

        std::vector<Utils::SafeRef<IMsgProcessorErrorHook>> m_hooks; // in the order added
        boost::shared_ptr<MsgBase> m_current;
        Utils::SafeRef<IMsgProcessorProfiler> m_profiler;
    };
}
