#pragma once

// Which message thread, if any, runs its loop on the calling OS thread.
// MsgThreadTracker registers a thread for the lifetime of its loop.
//
// Threads: any; the process-wide registry (created on first use, never freed)
// has its own mutex, held only for one map operation.
//
// Fatal: a second registration for one OS thread ("m_map[id] == 0"); removing
// a registration that does not exist ("i != m_map.end()"); CurrentMsgThread()
// off any message thread ("p").

namespace iCore
{
    class MsgThread;

    class MsgThreadTracker
    {
    public:
        explicit MsgThreadTracker(MsgThread& thread);
        ~MsgThreadTracker();

        MsgThreadTracker(const MsgThreadTracker&) = delete;
        MsgThreadTracker& operator=(const MsgThreadTracker&) = delete;
    };

    MsgThread* CurrentMsgThreadPtr();
    MsgThread& CurrentMsgThread();
}
