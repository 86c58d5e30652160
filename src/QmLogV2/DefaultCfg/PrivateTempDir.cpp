#include "QmLogV2/DefaultCfg/PrivateTempDir.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <QFile>
#include <sys/stat.h>
#include <unistd.h>

namespace QmLogV2
{
    namespace
    {
        // /tmp is sticky: once a directory is ours, no other user can rename
        // or replace it, so checking it once is enough.
        bool OwnPrivateDirectory(const QByteArray& path)
        {
            struct stat st;
            if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
                return false;
            return (st.st_mode & 07777) == 0700 || ::chmod(path.constData(), 0700) == 0;
        }
    }

    QString PrivateTempDir(const QString& tempDir)
    {
        if (tempDir.isEmpty())
            return QString(); // not the file system's root
        const QString wanted = tempDir + QStringLiteral("/sonvale-") + QString::number(::geteuid());
        const QByteArray path = QFile::encodeName(wanted);
        if ((::mkdir(path.constData(), 0700) == 0 || errno == EEXIST) && OwnPrivateDirectory(path))
            return wanted;

        std::string pattern = QFile::encodeName(wanted + QStringLiteral(".XXXXXX")).toStdString();
        if (::mkdtemp(pattern.data()) == nullptr)
            return wanted;
        return QFile::decodeName(pattern.c_str());
    }
}
