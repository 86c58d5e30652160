/*
 * Swaps the log root's start-up directions for the configured ones in a fixed order: levels, then
 * devices, then one ChangeDirections call that only edits the list, then the work that logs,
 * deletes files or takes other locks. DefaultConfigMove bridges that call: it is built under the
 * root's lock to collect the old file name and kept records, and destroyed after it to replay them
 * into the new directions. SetupLogToFile goes the same way with a single file direction. What the
 * set-up returns carries the object that later takes "udp" out again.
 */
#include "AppUtils/SetupLogFromConfig.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppDebugMode.h"
#include "AppUtils/AppPaths.h"
#include "AppUtils/CleanFiles.h"
#include "CrashReporter/CrashHook.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/CsvFormatter.h"
#include "QmLogV2/Output/FormatterCollector.h"
#include "QmLogV2/Output/LogCoutOutput.h"
#include "QmLogV2/Output/LogEncFileOutput.h"
#include "QmLogV2/Output/LogFileOutput.h"
#include "QmLogV2/Output/LogUdpOutput.h"
#include "QmLogV2/Output/QuickFormatter.h"
#include "QmLogV2/Tag.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "Utils/Files/DebugLogFile.h"
#include "Utils/Files/FileSystem.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringUtils.h"

namespace fs = boost::filesystem;

namespace AppUtils
{
    namespace
    {
        // Both lists are fallbacks for a blank LogNodes value; SetupLogFromConfig picks this one.
        const char* const c_shortLevels = "R = 3; R.App = 4; R.App.SipUA.AudioDrvCtrl.ProxyDrv = 3; "
                                           "R.App.ResRouter = 2; R.App.SipUA.RemoteMedia = 4; R.QmWebSock = 4";
        const char* const c_longLevels =
            "R = 2; R.App.ServiceCall = 3; R.App.Platform = 3; R.App.UserInfo = 4; R.App.PjADWatcher = 3; "
            "R.App.AudioDevSelector = 3; R.App.UI = 3; R.App.UI.Qml = 2; R.App.Platform.Trans-0 = 4; "
            "R.App.Platform.Trans-1 = 4; R.App.LoginPrc = 4; R.App.DbProfile = 3; R.App.ApplicationSettings = 3; "
            "R.App.ServiceNotification = 3; R.App.BadgeCounter = 4; R.App.ResRouter = 1; R.App.SipUA.RemoteMedia = 3";

        // The 64-bit type makes products with it 64-bit too: 5000 MB is 5,242,880,000 bytes, more
        // than 32 bits can hold.
        const std::uint64_t c_mb = 1024 * 1024;

        // A plain flag without a lock, which is enough only while the set-up stays on one thread.
        bool g_configDone = false;

        // Its destruction is the whole job: LogSetupInfo shares ownership of it, so the direction
        // goes when the last copy of that result does.
        class UdpDirectionShutdown : public Utils::IVirtualDestroy
        {
        public:
            ~UdpDirectionShutdown() override
            {
                // The device is released here, outside the log root's lock: its
                // thread takes that lock while it ends.
                boost::shared_ptr<QmLogV2::IOutputDevice> device;
                QmLogV2::Instance().ChangeDirections([&device](QmLogV2::LogDirections& dirs) {
                    // The pointer must be copied before Remove, or the list could drop the last
                    // reference while the lock is held. With no such direction, device stays null.
                    if (const QmLogV2::LogDirections::Direction* pDir = dirs.Find("udp"))
                        device = pDir->m_device;
                    dirs.Remove("udp");
                });
            }
        };

        // What the default directions hold, carried across the change of
        // directions and handed over when destroyed, outside the root's lock.
        class DefaultConfigMove
        {
        public:
            // Runs inside ChangeDirections, so it must not log: problems are collected in m_errors
            // and reported by the destructor. It has to see the old list, before Clear and before
            // a new file direction is added, because the file found here is later deleted.
            explicit DefaultConfigMove(const QmLogV2::LogDirections& dirs)
            {
                for (const auto& dir : dirs.Items())
                {
                    // The direction is recognised by its device's type, not by its name; the first
                    // file device wins.
                    const auto* pFile = dynamic_cast<const QmLogV2::LogFileOutputBase*>(dir.m_device.get());
                    if (pFile != nullptr)
                    {
                        m_tmpFile = pFile->FileName();
                        break;
                    }
                }
                if (m_tmpFile.empty())
                    m_errors.push_back(L"Unable to find temp file");

                bool storeFound = false;
                for (const auto& dir : dirs.Items())
                {
                    // Here the formatter is what matters, not the device, hence a second search:
                    // the file and the record store may belong to different directions.
                    auto* pStore = dynamic_cast<QmLogV2::FormatterCollector*>(dir.m_formatter.get());
                    if (pStore != nullptr)
                    {
                        m_records = pStore->TakeRecords();
                        storeFound = true;
                        break;
                    }
                }
                // The flag tells a missing store, which is an error, from a store that merely held
                // no records.
                if (!storeFound)
                    m_errors.push_back(L"Unable to find memory record store");
            }

            // Does the hand-over, so it must run after ChangeDirections has returned and the new
            // directions are in place. The file comes first so that a failed removal can still
            // join the messages logged at the end.
            ~DefaultConfigMove()
            {
                if (!m_tmpFile.empty() && !Utils::RemoveFile(m_tmpFile))
                    m_errors.push_back(L"Unable to remove file '" + Utils::LocaleStringToUnicode(m_tmpFile.string()) +
                                       L"'");

                QmLogV2::LogRoot& root = QmLogV2::Instance();
                const QmLogV2::Log& log = QmLogV2::RootNode();
                // This line and its counterpart below bracket the replayed records in the output;
                // with nothing to replay, both are left out.
                if (!m_records.empty())
                    log.Add(QmLogV2::g_logInfo, "--- going to copy {} records from default log config ---",
                            m_records.size());
                for (const auto& record : m_records)
                {
                    // The path is changed on a copy, as the loop sees the kept records as const. A
                    // record of node "X" is put as "_X", which tells it from one logged after the
                    // change.
                    QmLogV2::LogRecord copy(record);
                    copy.SetPath("_" + record.Path());
                    root.PutRecord(copy);
                }
                if (!m_records.empty())
                    log.Add(QmLogV2::g_logInfo, "--- {} records are copied from default log config ---",
                            m_records.size());

                if (!m_errors.empty())
                {
                    // All problems go into one record, a line each: the newline is put before
                    // every entry but the first, so the text does not end with an empty line.
                    std::wstring text = L"DefaultConfigMove diagnostic:\n";
                    for (std::size_t i = 0; i < m_errors.size(); ++i)
                        text += (i == 0 ? L"" : L"\n") + m_errors[i];
                    log.Add(QmLogV2::g_logError, L"{}", text);
                }
            }

            // A copy would carry the same records and file name, and its destructor would replay
            // and delete a second time.
            DefaultConfigMove(const DefaultConfigMove&) = delete;
            DefaultConfigMove& operator=(const DefaultConfigMove&) = delete;

        private:
            // Empty when no file device was found; then nothing is deleted.
            fs::path m_tmpFile;
            std::vector<QmLogV2::LogRecord> m_records;
            std::vector<std::wstring> m_errors;
        };

        // The log file's output, made before the change of directions: a file
        // that cannot be opened raises, and the exception hooks log, which
        // must not happen under the log root's lock.
        struct FileOutput
        {
            boost::shared_ptr<QmLogV2::IOutputDevice> m_device; // none when it could not be made
            std::string m_fileName;
            // Written once the new directions are in place: until then the debug
            // log's node still writes to the defaults being dropped.
            std::wstring m_error;
        };

        // Turns a failure into data: on a standard exception the result holds only m_error, and
        // the caller goes on without a file direction. On success it holds the device and file
        // name, with m_error empty.
        FileOutput CreateFileOutput(const std::wstring& logPath)
        {
            FileOutput res;
            try
            {
                QmLogV2::LogRoot& root = QmLogV2::Instance();
                // LogFileOpen is passed over: opening a file with its associated
                // application has no implementation here and would end the process.
                const QmLogV2::LogFileOutputResult out = AppDebugMode()
                                                             ? QmLogV2::CreateLogFileOutput(logPath, root)
                                                             : QmLogV2::CreateLogEncFileOutput(logPath, root);
                res.m_device = out.m_device;
                res.m_fileName = out.m_fileName;
            }
            catch (const std::exception& e)
            {
                res.m_error = Utils::WidenBytes(std::string("Can't start logging to file; ") + e.what());
            }
            return res;
        }

        // Made before the change of directions: its thread names a log node
        // while starting, which takes the log root's lock.
        boost::shared_ptr<QmLogV2::IOutputDevice> CreateUdpOutput(const std::string& value)
        {
            std::string address = value;
            bool enabled = true;
            // The first ';' splits the value. "host:5000;off" gives address "host:5000", disabled;
            // "host:5000" has no separator and stays enabled. The comparison is exact, so any
            // other suffix, "OFF" included, leaves the output enabled.
            const std::string::size_type sep = value.find(';');
            if (sep != std::string::npos)
            {
                address = value.substr(0, sep);
                enabled = value.substr(sep + 1) != "off";
            }
            auto output = boost::make_shared<QmLogV2::LogUdpOutput>(address, QmLogV2::Instance());
            // A disabled output is still returned and still becomes a direction.
            if (!enabled)
                output->SetEnabled(false);
            return output;
        }

        // Makes two independent passes: one over the log file's own folder with the profile's
        // limits, then one described by the CleanFilesJson value. The first needs the name of the
        // open log file, so this runs after the file output exists, and is left out when there is
        // none.
        void CleanOldLogFiles(const AppConfig& config, const AppPaths& paths, const LogSetupInfo& res)
        {
            const TesselAppSetup::AppLogProfile profile = TesselAppSetup::AppSetupInstance().GetLogProfile();
            if (!res.m_logFileName.empty())
            {
                const fs::path file(res.m_logFileName);
                CleanFilesData data;
                data.DirPath = file.parent_path();
                data.RemainFilesCnt = static_cast<std::uint32_t>(profile.MaxLogsFiles);
                data.MaxFilesSizeMb = static_cast<std::uint32_t>(profile.MaxLogsSizeMb);
                // Only the names the log file output gives, never any ".log".
                data.RxFileMask = MakeLogFileNameRegexp(config.m_logToFile.Value());
                // Keeps the file now being written out of the pruning. Escaping makes characters
                // such as the dots in its name match literally.
                data.RxFileSkip = QRegExp(QRegExp::escape(QString::fromStdWString(file.filename().wstring())),
                                          Qt::CaseInsensitive);
                const std::int32_t removed = CleanFiles(data, paths);
                QmLogV2::RootNode().Add(QmLogV2::g_info, "CleanLogFiles {} file(s) was(were) deleted.", removed);
            }

            // A missing key is passed on as empty text; when the parser returns no data, the
            // second pass is skipped.
            const boost::optional<std::string> raw = config.GetRawValue("CleanFilesJson");
            const std::wstring json = raw ? Utils::LocaleStringToUnicode(*raw) : std::wstring();
            const boost::optional<CleanFilesData> data = CleanFilesDataFromJson(json);
            if (!data)
                return;
            const std::int32_t removed = CleanFiles(*data, paths);
            // Here -1 is not a count, so it is not reported as one.
            if (removed != -1)
                QmLogV2::RootNode().Add(QmLogV2::g_info, "CleanLogFiles by JSON cfg {} file(s) was(were) deleted.",
                                        removed);
        }
    }

    void SetLogLevels(const AppConfig& config, bool shortList)
    {
        // Trimming makes a value of blanks count as unset. A configured list replaces the built-in
        // one completely; the two are not merged.
        std::string levels = Utils::TrimBlanks(config.m_logNodes.Value());
        if (levels.empty())
            levels = shortList ? c_shortLevels : c_longLevels;
        QmLogV2::Instance().SetLogLevels(levels);
    }

    fs::path GetLogPathFromConfig(const AppConfig& config, const AppPaths& paths)
    {
        // A value with a root directory, such as "/var/log/app", is returned as it is, without the
        // free-space check below. "logs" becomes a path under the data folder, and an empty value
        // means the data folder itself.
        const fs::path value(config.m_logToFile.Value());
        if (value.has_root_directory())
            return value;
        const fs::path path = value.empty() ? paths.DataPath() : paths.DataPath() / value;

        const std::int32_t floorMb = TesselAppSetup::AppSetupInstance().GetLogProfile().MinDiskSpaceToLogMb;
        // A floor of 0 switches the check off, and debug mode skips it. A floor of 100 MB is
        // 104,857,600 bytes: exactly that much free space already gives the empty path, one byte
        // more lets logging go on. If the free space cannot be read, logging goes on too.
        if (!AppDebugMode() && floorMb != 0)
        {
            const boost::optional<std::uint64_t> free = Utils::GetDiskFreeSpaceBytes(path);
            // In 64 bits: a floor near the 32-bit limit must not wrap to a small one.
            if (free && floorMb > 0 && std::uint64_t(floorMb) * c_mb >= *free)
                return fs::path();
        }
        return path;
    }

    LogSetupInfo SetupLogFromConfig(const AppConfig& config, const AppPaths& paths)
    {
        LogSetupInfo res;
        if (g_configDone)
        {
            QmLogV2::RootNode().Add(QmLogV2::g_warning, "SetupLogFromConfig() multi-call");
            return res;
        }

        // Comes after the guard, so a repeated call leaves the levels alone as well.
        SetLogLevels(config, true);

        // Every device is made first and the file is attached to crash reports
        // afterwards: the change of directions holds the log root's lock, and
        // nothing that raises or takes a lock of its own may run under it.
        const std::wstring logPath = GetLogPathFromConfig(config, paths).wstring();
        // With no path the result has neither device nor error, so switched-off file logging is
        // not reported as a failure.
        const FileOutput file = logPath.empty() ? FileOutput() : CreateFileOutput(logPath);
        const boost::shared_ptr<QmLogV2::IOutputDevice> cout =
            config.m_logToCout.Value() ? boost::make_shared<QmLogV2::LogCoutOutput>() : nullptr;
        const std::string udpValue = config.m_logToUdp.Value();
        const boost::shared_ptr<QmLogV2::IOutputDevice> udp = udpValue.empty() ? nullptr : CreateUdpOutput(udpValue);
        // Declared outside the lambda: it is filled under the lock but must outlive it.
        std::unique_ptr<DefaultConfigMove> move;
        QmLogV2::Instance().ChangeDirections([&](QmLogV2::LogDirections& dirs) {
            // Must precede Clear, which drops the directions it reads from.
            move.reset(new DefaultConfigMove(dirs));
            dirs.Clear();
            if (cout)
                dirs.Add({"cout", QmLogV2::CreateQuickFormatter(), cout});
            if (file.m_device)
                dirs.Add({"file", QmLogV2::CreateCsvFormatter(), file.m_device});
            if (udp)
                dirs.Add({"udp", QmLogV2::CreateQuickFormatter(), udp});
        });
        if (udp)
            res.m_udpShutdown = std::make_shared<UdpDirectionShutdown>();
        // The hand-over happens here, explicitly, so that the early records reach the new
        // directions before the messages logged below. Left to the end of the function, they would
        // follow them.
        move.reset();
        if (file.m_device)
        {
            CrashReporter::AttachFile(file.m_fileName, "log");
            res.m_logFileName = Utils::LocaleStringToUnicode(file.m_fileName);
        }
        if (!file.m_error.empty())
            Utils::DebugLogFile::Write(file.m_error, true);

        // Debug mode keeps old log files.
        if (!AppDebugMode())
            CleanOldLogFiles(config, paths, res);

        const QmLogV2::Log& log = QmLogV2::RootNode();
        log.Add(QmLogV2::g_info, "Direction setup for config.ini is completed");
        log.Add(QmLogV2::g_info, L"GetLogPathFromConfig: {}\nres.m_logFileName: {}", logPath, res.m_logFileName);
        log.Add(QmLogV2::g_info, L"{}", TesselAppSetup::AppSetupInstance().GetLogProfile().ToString());

        // Set last: if an exception leaves the function earlier, the next call runs the whole
        // set-up again.
        g_configDone = true;
        return res;
    }

    // Neither reads nor sets g_configDone, and leaves levels, crash reports and old files
    // untouched; it can be called without a configuration.
    void SetupLogToFile(const fs::path& path)
    {
        // Made first: a file that cannot be opened leaves the defaults as they are.
        const QmLogV2::LogFileOutputResult out = QmLogV2::CreateLogFileOutput(path.wstring(), QmLogV2::Instance());
        std::unique_ptr<DefaultConfigMove> move;
        QmLogV2::Instance().ChangeDirections([&](QmLogV2::LogDirections& dirs) {
            move.reset(new DefaultConfigMove(dirs));
            dirs.Clear();
            dirs.Add({"file", QmLogV2::CreateCsvFormatter(), out.m_device});
        });
        move.reset();
    }

    QRegExp MakeRegexpForFileExt(QString ext)
    {
        // ext goes into the pattern unescaped, so characters special to regular expressions keep
        // their meaning. "log" gives the pattern .*\.log.
        return QRegExp(QStringLiteral(".*\\.%1").arg(ext), Qt::CaseInsensitive);
    }
}
