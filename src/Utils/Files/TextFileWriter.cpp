/*
 * Writes text over two routes that share one QFile: Write goes through the QTextStream and its
 * codec, WriteUtf8 puts ready bytes straight into the file. Both constructors open the file their
 * own way and meet in SetUp, which must be told whether the file existed before the open.
 * WriteUtf8 empties the stream first, so the file keeps the order of the calls, and m_markPending
 * tells it whether the byte order mark is still to be written.
 */
#include "Utils/Files/TextFileWriter.h"

#include <cerrno>

#include <QDateTime>
#include <QFileInfo>
#include <QTextCodec>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ESS/Assert.h"
#include "ESS/Raise.h"

namespace Utils
{
    namespace
    {
        const char* const c_timeFormat = "d.MM hh:mm:ss";
        const char c_utf8Mark[] = "\xEF\xBB\xBF";
        constexpr int c_utf8Mib = 106;

        [[noreturn]] void ThrowCantOpen(const QString& path)
        {
            ESS_THROW(TextFileWriter::Error, L"Can't open file " + path.toStdWString());
        }

        // -1 when the file cannot be used. O_EXCL tells a new file from an old
        // one without a check-then-open race; O_NONBLOCK keeps a FIFO planted
        // in the file's place from blocking the open until the type is checked.
        int OpenOwnerOnly(const QString& path, bool createNew, bool& existed)
        {
            const QByteArray name = QFile::encodeName(path);
            const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
            existed = false;
            int fd = ::open(name.constData(), flags | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST)
            {
                existed = true;
                if (createNew)
                    ESS_THROW(TextFileWriter::NameTaken, L"Can't open file " + path.toStdWString());
                // No O_CREAT here: if the entry has gone since the first try, this open fails and
                // the caller gets -1.
                fd = ::open(name.constData(), flags);
            }
            if (fd < 0)
                return -1;

            struct stat st;
            // The checks use the open descriptor, so they describe the very file that will be
            // written. F_SETFL replaces the status flags: passing O_APPEND alone drops O_NONBLOCK
            // and keeps appending.
            const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                                ::fcntl(fd, F_SETFL, O_APPEND) == 0;
            if (!usable)
            {
                ::close(fd);
                return -1;
            }
            return fd;
        }
    }

    TextFileWriter::TextFileWriter(QString path, bool append, bool autoFlush, bool timePrefix, std::string codecName)
        : m_file(path), m_autoFlush(autoFlush)
    {
        if (path.isEmpty()) // Qt would warn on stderr before failing
            ThrowCantOpen(path);
        // Asked before the open, which creates a missing file and would hide that it was new.
        const bool existed = QFileInfo::exists(path);
        const QIODevice::OpenMode mode =
            QIODevice::WriteOnly | QIODevice::Text | (append ? QIODevice::Append : QIODevice::Truncate);
        if (!m_file.open(mode))
            ThrowCantOpen(path);
        SetUp(path, existed, timePrefix, codecName);
    }

    TextFileWriter::TextFileWriter(QString path, OwnerOnly ownerOnly, bool autoFlush, bool timePrefix,
                                   std::string codecName)
        : m_autoFlush(autoFlush)
    {
        bool existed = false;
        const int fd = OpenOwnerOnly(path, ownerOnly.createNew, existed);
        if (fd < 0)
            ThrowCantOpen(path);
        // On success AutoCloseHandle makes m_file close fd; on failure fd still has to be closed
        // here.
        if (!m_file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, QFileDevice::AutoCloseHandle))
        {
            ::close(fd);
            ThrowCantOpen(path);
        }
        SetUp(path, existed, timePrefix, codecName);
    }

    void TextFileWriter::SetUp(const QString& path, bool existed, bool timePrefix, const std::string& codecName)
    {
        m_stream.setDevice(&m_file);
        if (!codecName.empty())
        {
            QTextCodec* codec = QTextCodec::codecForName(codecName.c_str());
            if (codec == nullptr)
                ESS_THROW(Error, L"Bad codec " + QString::fromStdString(codecName).toStdWString());
            m_stream.setCodec(codec);
            // Compared by number, since one codec can answer to several names.
            m_utf8 = codec->mibEnum() == c_utf8Mib;
        }
        if (timePrefix)
            m_timeFormat = QString::fromLatin1(c_timeFormat);
        if (!existed)
        {
            m_stream.setGenerateByteOrderMark(true);
            m_markPending = true;
        }
    }

    bool TextFileWriter::Write(const QString& text, bool newLine)
    {
        m_streamUsed = true;
        if (!m_timeFormat.isEmpty())
            m_stream << QDateTime::currentDateTime().toString(m_timeFormat) << ": ";
        m_stream << text;
        // Taken before the line end and the flush, so this call's result does not cover those two.
        const bool ok = m_stream.status() == QTextStream::Ok && !m_bytesFailed;
        if (newLine)
            m_stream << '\n';
        // The stream writes the mark with its first text.
        if (!m_timeFormat.isEmpty() || !text.isEmpty() || newLine)
            m_markPending = false;
        if (m_autoFlush)
            m_stream.flush();
        return ok;
    }

    bool TextFileWriter::WriteUtf8(const char* data, std::size_t size, bool newLine)
    {
        ESS_ASSERT(m_utf8);
        FlushStream();
        QByteArray prefix;
        if (!m_timeFormat.isEmpty())
            prefix = (QDateTime::currentDateTime().toString(m_timeFormat) + QLatin1String(": ")).toUtf8();
        // The same condition as in Write: a call that writes nothing leaves the mark pending. On a
        // new file, "ab" with newLine and no time prefix gives 3 + 2 + 1 = 6 bytes.
        if (m_markPending && (!prefix.isEmpty() || size != 0 || newLine))
        {
            m_markPending = false;
            // The stream still has its own mark to give; without this the next Write would put a
            // second one in the middle of the file.
            m_stream.setGenerateByteOrderMark(false);
            Put(c_utf8Mark, 3);
        }
        if (!prefix.isEmpty())
            Put(prefix.constData(), static_cast<std::size_t>(prefix.size()));
        Put(data, size);
        const bool ok = !m_bytesFailed && m_stream.status() == QTextStream::Ok;
        if (newLine)
            Put("\n", 1);
        if (m_autoFlush && !m_file.flush())
            m_bytesFailed = true;
        return ok;
    }

    // Like the stream, keeps trying after a failure and remembers it.
    void TextFileWriter::Put(const char* data, std::size_t size)
    {
        // A short write counts as a failure. m_bytesFailed is never cleared, so each later Write
        // and WriteUtf8 returns false.
        if (size != 0 && m_file.write(data, static_cast<qint64>(size)) != static_cast<qint64>(size))
            m_bytesFailed = true;
    }

    void TextFileWriter::FlushStream()
    {
        // With no Write since the last flush there is nothing to move, so a run of WriteUtf8 calls
        // costs no stream work.
        if (!m_streamUsed)
            return;
        m_stream.flush();
        m_streamUsed = false;
    }
}
