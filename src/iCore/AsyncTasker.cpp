/*
 * Posts work to a message thread through a message object of its own. A task travels as a shared
 * pointer and runs in DoExecute, while a strong call sits in a DtorExec whose destructor does the
 * work, so it does not depend on the message being run.
 */
#include "iCore/AsyncTasker.h"

#include <memory>

#include "ESS/ExceptionHooks.h"
#include "Utils/App/ExceptionInfo.h"

namespace iCore
{
    AsyncTasker::DtorExec::~DtorExec()
    {
        ESS_ASSERT_CALLABLE(m_fn);
        // An exception must not leave a destructor, so a standard one halts the process here with
        // its details.
        try
        {
            m_fn();
        }
        catch (const std::exception& e)
        {
            ESS::HaltOnUnexpected(Utils::ExceptionInfo(e), L"AsyncTasker::DtorExec");
        }
    }

    AsyncTasker::AsyncTasker(MsgThread& thread) : MsgObject(thread, OwnedByCreator) {}

    AsyncTasker::~AsyncTasker() = default;

    void AsyncTasker::Execute(boost::shared_ptr<MsgThread::AsyncTask> task)
    {
        PutMsgToThread(TaskMsg(task), false);
    }

    MsgBase* AsyncTasker::TaskMsg(const boost::shared_ptr<MsgThread::AsyncTask>& task)
    {
        return CreateMsg(this, &AsyncTasker::DoExecute, task, false);
    }

    // Taking the pointer by value keeps the task alive until its Execute returns.
    void AsyncTasker::DoExecute(boost::shared_ptr<MsgThread::AsyncTask> task)
    {
        task->Execute();
    }

    void AsyncTasker::ExecStrong(const boost::function<void()>& fn)
    {
        PutMsgToThread(StrongMsg(fn), false);
    }

    MsgBase* AsyncTasker::StrongMsg(const boost::function<void()>& fn)
    {
        std::unique_ptr<DtorExec> exec(new DtorExec(fn));
        // If CreateMsg throws, exec is still owned here and its destructor runs the function.
        // After release() that is left to the message's deletion; two owners would run it twice.
        MsgBase* pMsg = CreateMsg(this, &AsyncTasker::ExecStrongImpl, exec.get(), false);
        exec.release();
        return pMsg;
    }

    void AsyncTasker::ExecStrongImpl(DtorExec*) {}
}
