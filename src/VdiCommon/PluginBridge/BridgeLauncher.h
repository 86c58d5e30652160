#pragma once

// Starts the media bridge process beside the plug-in, detached from the host,
// while being built:
//     <plug-in dir>/MediaBridge <VDI mode> <plug-in pid> <segment name>
// with the plug-in's directory, links resolved, as its working directory and
// the host's current environment, in which TMPDIR is the folder of this
// process's segment key files (QtSharedMemTransp::KeyFileDir) when there is
// one: the media bridge finds its segment's key file there.
//
// The process is never waited for, stopped or signalled, and outlives the
// launcher; the launcher only watches whether it has ended, on a timer of its
// thread, and once it has, logs that and calls onEnded, once: an end before
// the process attaches is otherwise seen by nobody. Where the system gives no
// pidfds, the process is watched by its pid and start time, which is logged
// once with the reason; a process that cannot be watched at all (neither its
// pidfd nor its start time could be had) is logged so, with the reason, and
// left alone.
//
// A failed start is logged with its reason. When the program itself cannot be
// run (no executable file there, or its exec fails), the launcher stops the
// loop of the message thread it is built on and never tries again. A start
// that failed on its way there (no process could be made, the program's pid
// was lost) is told through onEnded, once, as an end: the owner may start
// anew.
//
// Threads: built and destroyed on one message thread (the bridge thread),
// owned by its creator. onEnded (may be empty) runs there, from the
// launcher's timer or a message posted to itself, never from inside the
// constructor and never once the launcher is destroyed: it must not destroy
// the launcher.
//
// Fatal: built off a message thread (MsgObject's check).

#include <functional>

#include <QString>

#include "Platform/DetachedProcess.h"
#include "QmLogV2/Log.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimerEx.h"

namespace VdiCommon
{
    namespace PluginBridge
    {
        class BridgeLauncher : public iCore::MsgObject
        {
        public:
            using EndedFn = std::function<void()>;

            BridgeLauncher(QmLogV2::Log& log, const QString& shMemName, const EndedFn& onEnded);
            ~BridgeLauncher() override;

        private:
            void LaunchMediaExe();
            void Watch();
            void TellEnded();

            QString m_shMemName;
            QmLogV2::Log m_log;
            const EndedFn m_onEnded;
            Platform::DetachedProcessWatch m_process;
            iCore::MsgTimerEx m_watchTimer; // runs while the process is watched
        };
    }
}
