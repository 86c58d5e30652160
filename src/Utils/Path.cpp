/*
 * Turns a filesystem path into normalised Qt text once, at construction; later queries rely on
 * that form and do no conversion of their own.
 */
#include "Utils/Path.h"

#include <QUrl>

namespace Utils
{
    namespace
    {
        // Not constexpr: QLatin1String's constructor counts with strlen, which
        // clang does not evaluate at compile time.
        const QLatin1String c_qrcPrefix("qrc:///");
        const QLatin1String c_resourcePrefix(":/");
        const QLatin1String c_filePrefix("file://");
    }

    Path::Path(const boost::filesystem::path& path) : m_path(QString::fromStdWString(path.wstring()))
    {
        Init();
    }

    void Path::Init()
    {
        if (m_path.startsWith(c_qrcPrefix, Qt::CaseSensitive))
            m_path.replace(c_qrcPrefix, c_resourcePrefix, Qt::CaseSensitive);

        if (m_path.startsWith(c_filePrefix, Qt::CaseSensitive))
            m_path = QUrl(m_path, QUrl::TolerantMode).toLocalFile();
    }

    bool Path::IsResource() const
    {
        return m_path.startsWith(c_resourcePrefix, Qt::CaseSensitive);
    }

    boost::filesystem::path Path::GetPath() const
    {
        return boost::filesystem::path(m_path.toStdWString());
    }
}
