/*
 * Unpacks chosen entries of an archive into a folder beside it. RunUnzipTest lends DoUnzip a
 * Filter that lives on its own stack, and ExtractItem answers for an entry whether it is wanted.
 * The name is tried first; the content is read only when the name settles nothing.
 */
#include <cstring>

#include <QFileInfo>
#include <QString>

#include "Utils/Archive/Unzip.h"
#include "Utils/Archive/ZipArchive.h"
#include "Utils/SelfTests/SelfTests.h"

namespace Utils
{
    namespace
    {
        // Folders, and JPEG pictures by name or by their "JFIF" mark.
        class Filter : public IUnzipFileFilter
        {
        public:
            bool ExtractItem(ZipItemBase& item, QString name) override
            {
                if (Unzip::IsDir(name))
                    return true;
                const QString upper = name.toUpper();
                if (upper.endsWith(QLatin1String(".JPG")) || upper.endsWith(QLatin1String(".JPEG")))
                    return true;

                char head[16];
                int size = 0;
                item.FileBeginRead();
                // One read may bring fewer bytes than asked for, so reading goes on until the
                // buffer is full, the entry ends or a read brings nothing.
                while (size < int(sizeof(head)))
                {
                    int read = 0;
                    const bool ended = item.FileRead(head + size, int(sizeof(head)) - size, read);
                    size += read;
                    if (ended || read == 0)
                        break;
                }
                // An entry shorter than 16 bytes is refused, even with the mark in place.
                return size == int(sizeof(head)) && std::memcmp(head + 6, "JFIF", 4) == 0;
            }
        };
    }

    void RunUnzipTest(const QString& archivePath)
    {
        const QString folder = QFileInfo(archivePath).absolutePath() + QLatin1String("/ext");
        Filter filter;
        Unzip::DoUnzip(archivePath, folder, false, QStringLiteral("IBM 866"), &filter);
    }
}
