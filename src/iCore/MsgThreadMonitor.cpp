/*
 * Gathers the queue dump of one message thread, plus its profiler's report if there is one, into a
 * single string and writes that to a fixed file name in the executable's directory.
 */
#include "iCore/MsgThreadMonitor.h"

#include <string>

#include <QFile>
#include <QFileInfo>
#include <QString>

#include "Utils/App/ExeName.h"
#include "Utils/Formats/StringList.h"
#include "iCore/MsgThread.h"

namespace iCore
{
    namespace
    {
        const int c_dumpMsgLimit = 32;
        const char* const c_fileName = "ThreadMonitorCrushInfo.txt";
        const char* const c_codec = "Windows-1251";
    }

    void MsgThreadMonitor::OnMonitoringError(MsgThread& thread)
    {
        try
        {
            std::string text;
            thread.GetMsgQueueDebugInfo(text, c_dumpMsgLimit);
            if (IMsgProcessorProfiler* pProfiler = thread.GetProfiler())
            {
                std::string report;
                pProfiler->Report(report);
                if (!report.empty())
                    text += "\n\n" + report;
            }

            const QString exe = QFile::decodeName(Utils::ExeName::Instance().GetExeName().c_str());
            // absolutePath() leaves out the executable's own file name: /opt/app/srv gives
            // /opt/app/ThreadMonitorCrushInfo.txt.
            const QString path = QFileInfo(exe).absolutePath() + "/" + QString::fromLatin1(c_fileName);

            Utils::StringList list;
            // Latin-1 turns each byte into one character, so no byte sequence is rejected, and the
            // explicit length keeps a zero byte from cutting the text short.
            list.append(QString::fromLatin1(text.data(), static_cast<int>(text.size())));
            list.SaveToFile(path, c_codec);
        }
        catch (...)
        {
            // A monitor that fails must not take the process down with it.
        }
    }
}
