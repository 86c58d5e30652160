#pragma once

// A path held as one QString that knows Qt resource paths. Construction
// normalises the text: "qrc:///" becomes ":/" (the resource form), and a
// "file://" URL becomes its local file path.
//
// Paths and text convert as UTF-8 whatever the process locale, as Qt's file
// names do here: the file-system path's own conversion follows the locale and
// throws for every character outside ASCII under "C" (LANG unset). Bytes that
// are not UTF-8 become U+FFFD.
//
// A value type; any thread.

#include <string>

#include <QString>

#include <boost/filesystem/path.hpp>

namespace Utils
{
    std::wstring PathToWstring(const boost::filesystem::path& path);
    boost::filesystem::path WstringToPath(const std::wstring& text);
    QString PathToQString(const boost::filesystem::path& path);

    class Path
    {
    public:
        explicit Path(const boost::filesystem::path& path);

        // True for a Qt resource path (starting with ":/").
        bool IsResource() const;

        boost::filesystem::path GetPath() const;

    private:
        void Init();

        QString m_path;
    };
}
