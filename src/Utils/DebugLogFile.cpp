#include "Utils/DebugLogFile.h"

#include <exception>
#include <mutex>
#include <utility>

#include <QFile>
#include <QString>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "ESS/Assert.h"
#include "Platform/Directories.h"
#include "Platform/Mutex.h"
#include "Utils/ExeName.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/PtimeFormatter.h"
#include "Utils/TextFileWriter.h"

namespace Utils
{
    namespace
    {
        struct LogFile
        {
            explicit LogFile(const QString& path)
                : writer(path, TextFileWriter::OwnerOnly(), true, false, "UTF-8"), formatter(false, 3)
            {
            }

            TextFileWriter writer;
            PtimeFormatter formatter;
        };

        // Constant-initialised, so usable from other static initialisers.
        Platform::Mutex g_mutex;
        DebugLogFile::TLogFn* g_pRedirect = nullptr; // guarded by g_mutex; the last one is never freed
        bool g_done = false;                         // guarded by g_mutex; opening was tried
        LogFile* g_pFile = nullptr;                  // guarded by g_mutex; never closed

        // Empty when there is no temporary directory (Qt gives none for a
        // TMPDIR that does not exist): the name alone would land in the
        // host's current directory.
        QString LogFilePath()
        {
            const boost::filesystem::path dir = Platform::GetTempDirectory();
            if (dir.empty())
                return QString();
            const boost::filesystem::path exe(ExeName::Instance().GetExeName());
            const boost::filesystem::path file = dir / ("debug_log_" + exe.stem().string() + ".txt");
            return QFile::decodeName(file.string().c_str());
        }

        // Called under g_mutex.
        void OpenFile()
        {
            ESS_ASSERT(g_pFile == 0);
            const QString path = LogFilePath();
            if (path.isEmpty())
                return;
            try
            {
                g_pFile = new LogFile(path);
            }
            catch (const std::exception&)
            {
                // No file: the log stays silent for the rest of the process.
            }
        }
    }

    void DebugLogFile::Write(const std::wstring& text, bool withTime)
    {
        std::lock_guard<Platform::Mutex> lock(g_mutex);
        if (g_pRedirect != nullptr)
        {
            (*g_pRedirect)(text);
            return;
        }

        if (!g_done)
        {
            OpenFile();
            g_done = true;
        }
        if (g_pFile == nullptr)
            return;

        std::wstring line;
        if (withTime)
            line = g_pFile->formatter.FormatTime(boost::posix_time::microsec_clock::local_time()) + L": ";
        line += text;
        g_pFile->writer.Write(QString::fromStdWString(line), true);
    }

    void DebugLogFile::Write(const std::string& text, bool withTime)
    {
        Write(LexCastHelpers::ToWStr(text), withTime);
    }

    void DebugLogFile::SetRedirect(const TLogFn& fn)
    {
        ESS_ASSERT(fn);
        TLogFn* pOld = new TLogFn(fn);
        {
            std::lock_guard<Platform::Mutex> lock(g_mutex);
            std::swap(pOld, g_pRedirect);
        }
        // Outside the lock: the old function's captures may log on destruction.
        delete pOld;
    }
}
