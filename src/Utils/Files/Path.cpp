/*
 * Converts between boost paths, wide strings and QString through UTF-8, and keeps a Path's text in
 * one normal form. The constructor stores the text and Init rewrites it once, so IsResource needs
 * to test only for ":/" and GetPath returns the rewritten text, not the one passed in.
 */
#include "Utils/Files/Path.h"

#include <QUrl>

#include "Utils/Text/StringConv.h"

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

    std::wstring PathToWstring(const boost::filesystem::path& path)
    {
        return Utf8ToWstring(path.native());
    }

    boost::filesystem::path WstringToPath(const std::wstring& text)
    {
        return boost::filesystem::path(WstringToUtf8(text));
    }

    QString PathToQString(const boost::filesystem::path& path)
    {
        return QString::fromUtf8(path.native().data(), static_cast<int>(path.native().size()));
    }

    Path::Path(const boost::filesystem::path& path) : m_path(PathToQString(path))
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
        return boost::filesystem::path(m_path.toUtf8().toStdString());
    }
}
