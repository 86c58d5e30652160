#pragma once

// A text file written through a Qt text stream with a chosen codec: opened for
// appending or truncated, each write optionally preceded by the local time
// ("d.MM hh:mm:ss: ") and optionally flushed at once. A file that did not
// exist before gets a byte-order mark with the first text (UTF codecs only).
//
// The owner-only form is for files in directories every user can write to
// (the temporary directory): it appends, never follows a symbolic link in the
// file's place, creates the file with mode 0600 and refuses a file that is not
// a regular file or belongs to another user. With createNew it only ever
// creates: any entry already under the name (a file, a link, a directory)
// throws NameTaken, so a caller that picks free names can move on to the next
// without a check-then-open race.
//
// A UTF-8 writer also takes text already encoded (WriteUtf8), which spares
// the stream's conversion; the file gets the same bytes either way.
//
// Opening failures throw TextFileWriter::Error ("Can't open file " + path,
// "Bad codec " + name); a failed write is reported only through Write's result.
// The object owns its file and closes it when destroyed. No lock: one owner at
// a time.

#include <cstddef>
#include <string>

#include <QFile>
#include <QString>
#include <QTextStream>
#include <boost/core/noncopyable.hpp>

#include "ESS/Exception.h"

namespace Utils
{
    class TextFileWriter : boost::noncopyable
    {
    public:
        class Error : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // The name already exists (create-new mode only); same text as Error.
        class NameTaken : public Error
        {
        public:
            using Error::Error;
        };

        struct OwnerOnly
        {
            bool createNew = false;
        };

        // An empty codec name keeps the stream's default (the locale's) codec.
        TextFileWriter(QString path, bool append, bool autoFlush, bool timePrefix, std::string codecName);
        // Always appends.
        TextFileWriter(QString path, OwnerOnly ownerOnly, bool autoFlush, bool timePrefix, std::string codecName);

        // False when the stream reported an error after the text was written.
        bool Write(const QString& text, bool newLine);
        // The same for UTF-8 bytes; only for a writer opened with "UTF-8".
        bool WriteUtf8(const char* data, std::size_t size, bool newLine);

    private:
        void SetUp(const QString& path, bool existed, bool timePrefix, const std::string& codecName);

        // Texts already in the stream go first.
        void FlushStream();
        void Put(const char* data, std::size_t size);

        QFile m_file;
        QTextStream m_stream;
        bool m_autoFlush;
        QString m_timeFormat; // empty: no time prefix
        bool m_utf8 = false;
        bool m_markPending = false; // a new file's byte order mark is not written yet
        bool m_streamUsed = false;  // the stream may hold texts not yet in the file
        bool m_bytesFailed = false; // a byte write or flush failed
    };
}
