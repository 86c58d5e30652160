#pragma once

// Hands a function to a given message thread and has it run there.
//
//   MsgThreadFn         posted; the caller goes on at once. Queued even when
//                       called on the thread itself (runs after the current
//                       message and after what is already queued).
//   MsgThreadFnDelayed  posted, run once delayMs after the thread took the
//                       request. Must be called on the thread itself (it makes
//                       a thread-owned message object there); a thread that
//                       stops first deletes the request and fn never runs.
//   MsgThreadFnBlocked  run on the thread while the caller waits. True when fn
//                       ran (also when it threw: the caller is released before
//                       the exception reaches the thread's message processing);
//                       false when the thread stopped, or refused the post while
//                       stopping, before running it. On the thread itself fn
//                       runs inline and its exception goes to the caller.
//   MsgThreadFnStrong   posted so that fn runs when its message is destroyed,
//                       run or discarded.
//
// Threads: any thread for the posted, blocking and strong forms; the delayed
// form on the target thread. Only the blocking form waits, with no lock held
// and without a time-out: a thread must not block on a thread that may be
// blocked on it at the same time.
//
// Fatal: an empty fn ("fn"); the delayed form with an empty fn or a delay
// below 1 ("fn && delayMs > 0"); posting to a thread whose loop has ended
// (the checks of MsgThread::RunAsyncTask).

#include <boost/function.hpp>

namespace iCore
{
    class MsgThread;

    void MsgThreadFn(MsgThread& thread, const boost::function<void()>& fn);
    void MsgThreadFnDelayed(MsgThread& thread, const boost::function<void()>& fn, int delayMs);
    bool MsgThreadFnBlocked(MsgThread& thread, const boost::function<void()>& fn);
    void MsgThreadFnStrong(MsgThread& thread, const boost::function<void()>& fn);
}
