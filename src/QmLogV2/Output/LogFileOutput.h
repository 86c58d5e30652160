#pragma once

// Log files: the base that names the file, watches for write failures and
// stops the device, and the plain UTF-8 text file on top of it.
//
// Naming: a path whose last component has an extension names a file: the
// file is that name plus "_pid<pid>", in the parent directory. Any other path
// is a directory and the file is named "log_yyMMdd_hhmmss_pid<pid>.log" from
// the local time now, with "(1)", "(2)" ... before ".log" when the name is
// taken. A relative directory is created and taken under the executable's
// directory; every missing level is created.
//
// A file that cannot be named, or a write that fails, stops the device for
// good: later texts are dropped. The failure is reported once: a LogError
// record of the root given at creation ("Logging will be stopped. " and
// "There is not enough disk space." or "Cannot write to log.", then the file
// name), which reaches the other directions, one line on stderr, and the
// platform's message box.
//
// Threads: a device is called by its root under the root's mutex, so it keeps
// no lock of its own; creation may happen on any thread.
//
// Example: the default directions' early file:
//     LogFileOutputResult res = CreatePrivateLogFileOutput(dir, root);
//     directions.Add({"tmp-file", CreateCsvFormatter(), res.m_device});

#include <cstdint>
#include <string>

#include <QString>
#include <boost/shared_ptr.hpp>

#include "QmLogV2/IOutputDevice.h"

namespace QmLogV2
{
    class LogRoot;

    class LogFileOutputBase : public IOutputDevice
    {
    public:
        // pathText names a directory or a file as above; reports go to root.
        // An automatic name is made of stem (AutoFileStem of now unless given).
        LogFileOutputBase(const std::wstring& pathText, LogRoot& root, const QString& stem = AutoFileStem());

        // Drops the text once the device has stopped.
        void Write(const std::wstring& text) final;
        // The full file name.
        std::wstring Info() const override;

        // The full file name in the file system's encoding; empty when no file
        // could be named.
        std::string FileName() const;

        // The full file name for name (or an automatic one of stem when it is
        // empty) in dir; empty when the directory cannot be made.
        QString MakeFileName(const std::wstring& dir, const QString& name, const QString& stem = AutoFileStem()) const;

        // Less than 1 MiB available where the file is (or, without a file, in
        // the user's data location); false when that cannot be read.
        bool LowDiskSpace() const;

        // The automatic name's try (0 for the first) in an absolute directory,
        // with the time stamp and process id of stampAndPid.
        static QString AutoFileName(const QString& dir, const QString& stampAndPid, int tryNumber);
        // "log_yyMMdd_hhmmss_pid<pid>" for the local time now.
        static QString AutoFileStem();

    protected:
        // A device for a file its creator has already named and opened.
        LogFileOutputBase(QString fileName, LogRoot& root);

        // False when the text could not be written.
        virtual bool WriteImpl(const std::wstring& text) = 0;

        const QString& FileNameQ() const { return m_fileName; }

    private:
        void Stop();

        QString m_fileName;
        LogRoot& m_root;
        bool m_enabled = true; // guarded by the root's mutex after creation
    };

    struct LogFileOutputResult
    {
        boost::shared_ptr<IOutputDevice> m_device;
        std::string m_fileName;
    };

    // A plain file for pathText, truncated when it exists (a new file starts
    // with a byte order mark), flushed after every record. Throws
    // Utils::TextFileWriter::Error ("Can't open file <name>") when the file
    // cannot be opened, an unnamed one included. An automatic name is made
    // of stem.
    LogFileOutputResult CreateLogFileOutput(const std::wstring& pathText, LogRoot& root,
                                            const QString& stem = LogFileOutputBase::AutoFileStem());

    // A plain file with an automatic name in dir, an absolute directory that
    // only this user can write to: the file is created new with mode 0600, and
    // a name that exists in any form is passed over for the next "(n)". Throws
    // as CreateLogFileOutput, also for a relative (or empty) dir. The name is
    // made of stem.
    LogFileOutputResult CreatePrivateLogFileOutput(const QString& dir, LogRoot& root,
                                                   const QString& stem = LogFileOutputBase::AutoFileStem());
}
