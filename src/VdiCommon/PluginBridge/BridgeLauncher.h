#pragma once

// Starts the media bridge process beside the plug-in, detached from the host,
// while being built:
//     <plug-in dir>/MediaBridge <VDI mode> <plug-in pid> <segment name>
// with the plug-in's directory, links resolved, as its working directory and
// the host's current environment. The process is never waited for, stopped or
// signalled, and outlives the launcher; the launcher only watches whether it
// has ended, on a timer of its thread, and once it has, logs that and calls
// onEnded, once: an end before the process attaches is otherwise seen by
// nobody. A process that cannot be watched (no pidfd) is logged so and left
// alone. When there is no executable file to start, or the start fails, the
// launcher logs it and stops the loop of the message thread it is built on;
// it never tries again.
//
// Threads: built and destroyed on one message thread (the bridge thread),
// owned by its creator. onEnded (may be empty) runs there, from the
// launcher's timer: it must not destroy the launcher.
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

            QString m_shMemName;
            QmLogV2::Log m_log;
            const EndedFn m_onEnded;
            Platform::DetachedProcessWatch m_process;
            iCore::MsgTimerEx m_watchTimer; // runs while the process is watched
        };
    }
}
