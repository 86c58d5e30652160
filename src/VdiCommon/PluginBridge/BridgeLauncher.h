#pragma once

// Starts the media bridge process beside the plug-in, detached from the host,
// while being built:
//     <plug-in dir>/MediaBridge <VDI mode> <plug-in pid> <segment name>
// with the plug-in's directory, links resolved, as its working directory and
// the host's current environment. Afterwards it keeps only its log: the
// process is never waited for, stopped or watched, and outlives the launcher.
// When there is no executable file to start, or the start fails, the launcher
// logs it and stops the loop of the message thread it is built on; it never
// tries again.
//
// Threads: built and destroyed on one message thread (the bridge thread),
// owned by its creator.
//
// Fatal: built off a message thread (MsgObject's check).

#include <QString>

#include "QmLogV2/Log.h"
#include "iCore/MsgObject.h"

namespace VdiCommon
{
    namespace PluginBridge
    {
        class BridgeLauncher : public iCore::MsgObject
        {
        public:
            BridgeLauncher(QmLogV2::Log& log, const QString& shMemName);
            ~BridgeLauncher() override;

        private:
            void LaunchMediaExe();

            QString m_shMemName;
            QmLogV2::Log m_log;
        };
    }
}
