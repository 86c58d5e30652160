#pragma once

// MsgThreadMonitor: what is done when a message thread is found stuck. It
// writes the thread's queue dump (at most 32 messages: the first and last 16
// around "(...)"), and after a blank line the report of the thread's message
// profiler when one is set and has something to say, into
// "ThreadMonitorCrushInfo.txt" beside the executable (Utils::ExeName), in
// Windows-1251, replacing an earlier dump, so that the stuck thread leaves a
// trace.
//
// Threads: any; the monitor has no state. Called off the stuck thread, the
// dump reports the queue as not readable when the thread does not answer
// (see MsgThread::GetMsgQueueDebugInfo).
//
// Never throws: a file that cannot be written is silently left unwritten.

namespace iCore
{
    class MsgThread;

    class MsgThreadMonitor
    {
    public:
        static void OnMonitoringError(MsgThread& thread);
    };
}
