#include "Utils/Files/DebugLogFile.h"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <QFile>
#include <QString>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "ESS/Assert.h"
#include "Platform/Directories.h"
#include "Platform/Mutex.h"
#include "Utils/App/ExeName.h"
#include "Utils/Files/TextFileWriter.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Time/PtimeFormatter.h"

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
        using RedirectPtr = std::shared_ptr<const DebugLogFile::TLogFn>;

        // Guarded by g_mutex. Called through copies of the pointer, so a
        // replaced redirect lives until its last call ends. Never destroyed:
        // late writes during exit still find it.
        RedirectPtr& Redirect()
        {
            static auto* const pRedirect = new RedirectPtr();
            return *pRedirect;
        }

        bool g_done = false;        // guarded by g_mutex; opening was tried
        LogFile* g_pFile = nullptr; // guarded by g_mutex; never closed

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
        void OpenFile(const QString& path)
        {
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

        enum class WriteResult
        {
            Done,
            Redirected,   // the caller calls the redirect, without the lock
            NeedPath,     // the first write: the caller finds the path, without the lock
            OpenedTwice,  // the caller halts, without the lock
        };

        // Called under g_mutex; pPath is null until the caller has found the path.
        WriteResult WriteLocked(const std::wstring& text, bool withTime, const QString* pPath,
                                RedirectPtr& redirect)
        {
            if (Redirect())
            {
                redirect = Redirect();
                return WriteResult::Redirected;
            }

            if (!g_done)
            {
                if (pPath == nullptr)
                    return WriteResult::NeedPath;
                if (g_pFile != nullptr)
                    return WriteResult::OpenedTwice;
                OpenFile(*pPath);
                g_done = true;
            }
            if (g_pFile == nullptr)
                return WriteResult::Done;

            std::wstring line;
            if (withTime)
                line = g_pFile->formatter.FormatTime(boost::posix_time::microsec_clock::local_time()) + L": ";
            line += text;
            g_pFile->writer.Write(QString::fromStdWString(line), true);
            return WriteResult::Done;
        }
    }

    // Nothing that can be fatal runs under g_mutex: the fatal path writes
    // here itself (the crash reporter's halt does), and the lock is not recursive.
    void DebugLogFile::Write(const std::wstring& text, bool withTime)
    {
        RedirectPtr redirect;
        WriteResult result = WriteResult::Done;
        {
            std::lock_guard<Platform::Mutex> lock(g_mutex);
            result = WriteLocked(text, withTime, nullptr, redirect);
        }
        if (result == WriteResult::NeedPath)
        {
            // Needs the executable's name, which is fatal to lack.
            const QString path = LogFilePath();
            std::lock_guard<Platform::Mutex> lock(g_mutex);
            result = WriteLocked(text, withTime, &path, redirect);
        }

        if (result == WriteResult::Redirected)
            (*redirect)(text);
        else if (result == WriteResult::OpenedTwice)
            ESS_HALT("g_pFile == 0");
    }

    void DebugLogFile::Write(const std::string& text, bool withTime)
    {
        Write(LexCastHelpers::ToWStr(text), withTime);
    }

    void DebugLogFile::SetRedirect(const TLogFn& fn)
    {
        ESS_ASSERT(fn);
        RedirectPtr old = std::make_shared<const TLogFn>(fn);
        {
            std::lock_guard<Platform::Mutex> lock(g_mutex);
            std::swap(old, Redirect());
        }
        // Outside the lock: the old function's captures may log on destruction.
    }
}
