/*
 * Chooses a log file's name, writes each text to the file as UTF-8, and shuts the device down at
 * the first failed write. CreateLogFileOutput lets the base constructor work out the name and then
 * opens the file, while CreatePrivateLogFileOutput opens the writer first, trying numbered names,
 * and hands both to the device. From then on the base's Write passes each text to WriteImpl, which
 * encodes it into a reused buffer. A false result leads to Stop, which turns the device off before
 * it reports through stderr, the root and a message box.
 */
#include "QmLogV2/Output/LogFileOutput.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <unistd.h>

#include "ESS/Raise.h"
#include "Platform/Directories.h"
#include "Platform/PlatformServices.h"
#include "QmLogV2/LogRoot.h"
#include "QmLogV2/Tag.h"
#include "Utils/App/ExeName.h"
#include "Utils/Files/FileSystem.h"
#include "Utils/Files/TextFileWriter.h"
#include "Utils/Text/StringConv.h"

namespace QmLogV2
{
    namespace
    {
        const char* const c_stopped = "Logging will be stopped.";
        const char* const c_noSpace = "There is not enough disk space.";
        const char* const c_cantWrite = "Cannot write to log.";
        constexpr std::uint64_t c_lowSpaceKb = 1024;

        boost::filesystem::path ToPath(const QString& path)
        {
            return boost::filesystem::path(QFile::encodeName(path).toStdString());
        }

        // Anything under the name counts, a dangling link included: opening it
        // would create the link's target.
        bool NameTaken(const QString& path)
        {
            // When the status cannot be read, exists gives false, so the numbering loop ends with
            // this candidate and the attempt to open it reports the trouble.
            boost::system::error_code ec;
            return boost::filesystem::exists(boost::filesystem::symlink_status(ToPath(path), ec));
        }

        QString Pid()
        {
            return QString::number(static_cast<qint64>(::getpid()));
        }

        // A last component with an extension: the path names a file.
        bool NamesFile(const QString& path, QString& dir, QString& name)
        {
            // With process id 42, /var/log/app.log gives the directory /var/log and the name
            // app.log_pid42, a bare app.log gives an empty directory, and /app.log keeps the root
            // as its directory. The output arguments stay untouched when the result is false,
            // which the constructor relies on.
            const int slash = path.lastIndexOf(QLatin1Char('/'));
            const QString last = path.mid(slash + 1);
            if (!last.contains(QLatin1Char('.')) || last == QLatin1String(".") || last == QLatin1String(".."))
                return false;
            dir = slash < 0 ? QString() : (slash == 0 ? QStringLiteral("/") : path.left(slash));
            name = last + QLatin1String("_pid") + Pid();
            return true;
        }

        // QString::fromStdWString goes through Qt's general UTF-32 decoder,
        // which costs more than the rest of a record's path to the file; the
        // usual text is all in the Basic Multilingual Plane and copies across.
        QString ToQString(const std::wstring& text)
        {
            QString result(static_cast<int>(text.size()), Qt::Uninitialized);
            QChar* const out = result.data();
            for (std::size_t i = 0; i < text.size(); ++i)
            {
                const auto c = static_cast<char32_t>(text[i]);
                if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF))
                    return QString::fromStdWString(text);
                out[i] = QChar(static_cast<char16_t>(c));
            }
            return result;
        }

        // False for a text with a surrogate or a value past U+10FFFF: those
        // keep the writer's own conversion and its replacements.
        bool EncodeUtf8(const std::wstring& text, std::string& out)
        {
            // Four bytes is the longest UTF-8 form of one character, so p cannot run past the end;
            // the unused tail is cut off below.
            out.resize(text.size() * 4);
            char* p = out.data();
            for (const wchar_t ch : text)
            {
                const auto c = static_cast<char32_t>(ch);
                if (c < 0x80)
                {
                    *p++ = static_cast<char>(c);
                }
                else if (c < 0x800)
                {
                    *p++ = static_cast<char>(0xC0 | (c >> 6));
                    *p++ = static_cast<char>(0x80 | (c & 0x3F));
                }
                else if (c < 0x10000)
                {
                    // Surrogates fall in the three-byte range, so the shorter forms need no test
                    // for them. An accepted value such as U+20AC becomes E2 82 AC.
                    if (c >= 0xD800 && c <= 0xDFFF)
                        return false;
                    *p++ = static_cast<char>(0xE0 | (c >> 12));
                    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    *p++ = static_cast<char>(0x80 | (c & 0x3F));
                }
                else if (c <= 0x10FFFF)
                {
                    *p++ = static_cast<char>(0xF0 | (c >> 18));
                    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    *p++ = static_cast<char>(0x80 | (c & 0x3F));
                }
                else
                {
                    // A negative wchar_t also ends here, since the cast turns it into a large
                    // unsigned value.
                    return false;
                }
            }
            out.resize(static_cast<std::size_t>(p - out.data()));
            return true;
        }

        class LogFileOutput : public LogFileOutputBase
        {
        public:
            LogFileOutput(const std::wstring& pathText, LogRoot& root, const QString& stem)
                : LogFileOutputBase(pathText, root, stem)
            {
            }

            // Takes a writer that is already open, so Open is not needed; the other constructor
            // leaves m_writer null until Open has run.
            LogFileOutput(QString fileName, std::unique_ptr<Utils::TextFileWriter> writer, LogRoot& root)
                : LogFileOutputBase(std::move(fileName), root), m_writer(std::move(writer))
            {
            }

            // Truncates; throws Utils::TextFileWriter::Error.
            void Open()
            {
                m_writer = std::make_unique<Utils::TextFileWriter>(FileNameQ(), false, true, false, "UTF-8");
            }

        private:
            bool WriteImpl(const std::wstring& text) override
            {
                // A refused text leaves partial bytes in m_bytes; they are ignored here and
                // overwritten by the next call.
                if (!EncodeUtf8(text, m_bytes))
                    return m_writer->Write(ToQString(text), true);
                return m_writer->WriteUtf8(m_bytes.data(), m_bytes.size(), true);
            }

            std::unique_ptr<Utils::TextFileWriter> m_writer;
            std::string m_bytes; // kept for its capacity; used under the root's mutex
        };
    }

    LogFileOutputBase::LogFileOutputBase(const std::wstring& pathText, LogRoot& root, const QString& stem)
        : m_root(root)
    {
        const QString path = QString::fromStdWString(pathText);
        QString dir = path;
        QString name;
        // On a false result dir still holds the whole path and name is empty, which makes
        // MakeFileName treat the path as a directory and pick an automatic name.
        NamesFile(path, dir, name);
        m_fileName = MakeFileName(dir.toStdWString(), name, stem);
        // The name is empty when the directory could not be made or entered. The report goes out
        // from here, and the factory's Open still runs afterwards and throws for the empty name.
        if (m_fileName.isEmpty())
            Stop();
    }

    LogFileOutputBase::LogFileOutputBase(QString fileName, LogRoot& root)
        : m_fileName(std::move(fileName)), m_root(root)
    {
    }

    void LogFileOutputBase::Write(const std::wstring& text)
    {
        if (!m_enabled)
            return;
        if (!WriteImpl(text))
            Stop();
    }

    std::wstring LogFileOutputBase::Info() const
    {
        return m_fileName.toStdWString();
    }

    std::string LogFileOutputBase::FileName() const
    {
        return QFile::encodeName(m_fileName).toStdString();
    }

    QString LogFileOutputBase::MakeFileName(const std::wstring& dirText, const QString& name,
                                            const QString& stem) const
    {
        QString dir = QString::fromStdWString(dirText);
        // An empty path counts as relative and means the executable's own directory. With the
        // executable in /opt/app, logs becomes /opt/app/logs: cd moves base there before its
        // absolute path is taken.
        if (QDir::isRelativePath(dir))
        {
            QDir base = QFileInfo(QFile::decodeName(Utils::ExeName::Instance().GetExeName().c_str())).absoluteDir();
            if (!dir.isEmpty() && (!base.mkpath(dir) || !base.cd(dir)))
                return QString();
            dir = base.absolutePath();
        }
        if (!Utils::CheckAndCreatePath(ToPath(dir)))
            return QString();

        // A name given by the caller is used even when a file already has it; only automatic names
        // go through the search for a free one.
        if (!name.isEmpty())
            return QDir(dir).absoluteFilePath(name);
        for (int tryNumber = 0;; ++tryNumber)
        {
            const QString candidate = AutoFileName(dir, stem, tryNumber);
            if (!NameTaken(candidate))
                return candidate;
        }
    }

    bool LogFileOutputBase::LowDiskSpace() const
    {
        // The name is empty when the constructor calls Stop, and then there is no log directory to
        // measure.
        const boost::filesystem::path where = m_fileName.isEmpty()
                                                  ? Platform::GetRootAppDataDirectory()
                                                  : ToPath(QFileInfo(m_fileName).absolutePath());
        return Utils::IsLowDiskSpace(where, c_lowSpaceKb);
    }

    QString LogFileOutputBase::AutoFileName(const QString& dir, const QString& stampAndPid, int tryNumber)
    {
        QString name = stampAndPid;
        // Try 0 adds nothing, while try 2 turns the stem log_x into log_x(2).log.
        if (tryNumber > 0)
            name += QLatin1Char('(') + QString::number(tryNumber) + QLatin1Char(')');
        return QDir(dir).absoluteFilePath(name + QLatin1String(".log"));
    }

    QString LogFileOutputBase::AutoFileStem()
    {
        // The inner quotes keep log_ as literal text; MM is the month and mm the minute. At
        // 09:05:03 with process id 42 the stem ends in 090503_pid42.
        return QDateTime::currentDateTime().toString(QStringLiteral("'log_'yyMMdd_hhmmss")) + QLatin1String("_pid") +
               Pid();
    }

    // Runs under the root's mutex when a write failed: the record is queued
    // behind the current one and reaches the other directions, since this
    // device drops it. Nothing here may touch the fallback debug log.
    void LogFileOutputBase::Stop()
    {
        // Cleared before the report, because the record put to the root below can come back to
        // this device's Write, which must drop it instead of failing and reporting again.
        m_enabled = false;
        const char* const detail = LowDiskSpace() ? c_noSpace : c_cantWrite;
        const std::wstring text = Utils::Utf8ToWstring(std::string(c_stopped) + " " + detail + " File '") +
                                  m_fileName.toStdWString() + L"'";
        std::fprintf(stderr, "%s\n", Utils::WstringToUtf8(text).c_str());
        m_root.RootPutRecord(g_logError, text);
        Platform::ShowMessageBox(c_stopped, detail);
    }

    LogFileOutputResult CreateLogFileOutput(const std::wstring& pathText, LogRoot& root, const QString& stem)
    {
        const auto device = boost::make_shared<LogFileOutput>(pathText, root, stem);
        // Open needs the name that the base constructor settled. When it throws, the device is
        // destroyed and no result is returned.
        device->Open();
        return LogFileOutputResult{device, device->FileName()};
    }

    LogFileOutputResult CreatePrivateLogFileOutput(const QString& dir, LogRoot& root, const QString& stem)
    {
        // A relative name would land in whatever the current directory is.
        if (QDir::isRelativePath(dir))
            ESS_THROW(Utils::TextFileWriter::Error,
                      L"Can't open file " + (dir.isEmpty() ? stem : dir + QLatin1Char('/') + stem).toStdWString() +
                          L".log");
        for (int tryNumber = 0;; ++tryNumber)
        {
            const QString name = LogFileOutputBase::AutoFileName(dir, stem, tryNumber);
            std::unique_ptr<Utils::TextFileWriter> writer;
            try
            {
                // Creating the file is itself the test for a free name: a taken one throws
                // NameTaken and the loop goes on, while other errors leave the function. The stem
                // stays the same, so only the number changes between tries.
                writer = std::make_unique<Utils::TextFileWriter>(name, Utils::TextFileWriter::OwnerOnly{true}, true,
                                                                 false, "UTF-8");
            }
            catch (const Utils::TextFileWriter::NameTaken&)
            {
                continue;
            }
            const auto device = boost::make_shared<LogFileOutput>(name, std::move(writer), root);
            return LogFileOutputResult{device, device->FileName()};
        }
    }
}
