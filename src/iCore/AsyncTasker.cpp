#include "iCore/AsyncTasker.h"

#include "ESS/ExceptionHooks.h"
#include "Utils/ExceptionInfo.h"

namespace iCore
{
    AsyncTasker::DtorExec::~DtorExec()
    {
        ESS_ASSERT_CALLABLE(m_fn);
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
        PutMsg(this, &AsyncTasker::DoExecute, task, false);
    }

    void AsyncTasker::DoExecute(boost::shared_ptr<MsgThread::AsyncTask> task)
    {
        task->Execute();
    }

    void AsyncTasker::ExecStrong(const boost::function<void()>& fn)
    {
        MsgBase* pMsg = CreateMsg(this, &AsyncTasker::ExecStrongImpl, new DtorExec(fn), false);
        PutMsgToThread(pMsg, false);
    }

    void AsyncTasker::ExecStrongImpl(DtorExec*) {}
}
