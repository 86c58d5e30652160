#pragma once

// A path held as one QString that knows Qt resource paths. Construction
// normalises the text: "qrc:///" becomes ":/" (the resource form), and a
// "file://" URL becomes its local file path.
//
// A value type; any thread.

#include <QString>

#include <boost/filesystem/path.hpp>

namespace Utils
{
    class Path
    {
    public:
        // Through the filesystem's code conversion to wide text, then normalised.
        explicit Path(const boost::filesystem::path& path);

        // True for a Qt resource path (starting with ":/").
        bool IsResource() const;

        // Back to the native narrow form through the filesystem's code conversion.
        boost::filesystem::path GetPath() const;

    private:
        void Init();

        QString m_path;
    };
}
