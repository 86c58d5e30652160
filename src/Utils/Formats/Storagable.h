#pragma once

// The storage interface of objects kept as text files: the object reads and
// writes a Qt text stream, and LoadFromFile / SaveToFile bind that stream to a
// file with a named codec. An object belongs to one thread at a time; the
// file operations keep no state between calls.
//
// Failures to reach the file throw IoError, whose message is the path, " - "
// and the reason. A codec name Qt does not know leaves the stream's default
// codec in place.

#include <string>

#include <QString>

#include "ESS/Exception.h"
#include "Utils/Base/BasicInterface.h"

class QTextStream;

namespace Utils
{
    class IStoragable : public IBasicInterface
    {
    public:
        class IoError : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        virtual void Save(QTextStream& stream) const = 0;
        virtual void Load(QTextStream& stream) = 0;

        // A path beginning with ":/" is a Qt resource and is not checked for
        // being a regular file. The file is closed when Load returns or throws.
        void LoadFromFile(const QString& path, const char* pCodecName);

        // Creates or truncates the file before Save writes to it.
        void SaveToFile(const QString& path, const char* pCodecName) const;

        // "<path> - <text>" as UTF-8.
        static std::string FileErrMsg(const QString& path, const QString& text);
    };
}
