#pragma once

// AsyncTasker: the task runner every message thread makes on itself when its
// loop starts. Work that belongs to the thread rather than to one object is
// posted to it: asynchronous tasks, strong calls (run exactly once, when their
// message is deleted, run or not), deferred deletions.
//
// Threads: Execute and ExecStrong may be called from any thread while the
// thread runs (MsgThread serialises that against the tasker's release); the
// rest runs on the thread.
//
// Fatal: an exception from a strong call's function.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Utils/Threads/AtomicInt.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace iCore
{
    class AsyncTasker : public MsgObject
    {
    public:
        // Runs its function when destroyed.
        class DtorExec
        {
        public:
            explicit DtorExec(const boost::function<void()>& fn) : m_fn(fn) {}
            ~DtorExec();
            DtorExec(const DtorExec&) = delete;
            DtorExec& operator=(const DtorExec&) = delete;

        private:
            boost::function<void()> m_fn;
        };

        explicit AsyncTasker(MsgThread& thread);
        ~AsyncTasker() override;

        void Execute(boost::shared_ptr<MsgThread::AsyncTask> task);
        void DoExecute(boost::shared_ptr<MsgThread::AsyncTask> task);
        void ExecStrong(const boost::function<void()>& fn);
        void ExecStrongImpl(DtorExec* p);

        // The messages Execute and ExecStrong post, made but not posted (the
        // thread posts them itself to keep a refused one out of its locks).
        MsgBase* TaskMsg(const boost::shared_ptr<MsgThread::AsyncTask>& task);
        MsgBase* StrongMsg(const boost::function<void()>& fn);
    };

    // Tasks of message objects (their thread runs them through the tasker).
    class AsyncExecuteDestroyTask : public MsgThread::AsyncTask
    {
    public:
        AsyncExecuteDestroyTask(MsgObject* pObject, boost::shared_ptr<Utils::ThreadSyncEvent> syncEvent)
            : m_pObject(pObject), m_syncEvent(syncEvent)
        {
        }

        void Execute() override { m_pObject->OnDestroy(m_syncEvent); }

    private:
        MsgObject* m_pObject;
        boost::shared_ptr<Utils::ThreadSyncEvent> m_syncEvent;
    };

    class AsyncSetReadyForDeleteFlagTask : public MsgThread::AsyncTask
    {
    public:
        explicit AsyncSetReadyForDeleteFlagTask(Utils::AtomicBool& flag) : m_flag(flag) {}

        // Release: what the thread did before is seen by whoever reads the flag
        // with acquire.
        void Execute() override { m_flag.Set(true, std::memory_order_release); }

    private:
        Utils::AtomicBool& m_flag;
    };
}
