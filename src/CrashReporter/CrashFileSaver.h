#pragma once

// The crash report file: UTF-8 with a byte-order mark, LF line ends, a
// sequence of sections, each a "[cr-section-<name>]" line, the text, a line
// end and an empty line. Sections in order: date-time, build-info, version,
// jenkins (CI builds), os-version, thread, text-brief and text (the exit
// texts), extra-info (when set), user, then attach-<name> per attachment.
//
// Narrow texts are widened byte by byte; wide texts are written as they are.
//
// A report is always a new file: a writer opened without append creates the
// file exclusively (no symbolic link followed, mode 0600) and throws
// Utils::TextFileWriter::NameTaken when anything is already there under the
// name; other opening failures throw Utils::TextFileWriter::Error.
//
// One owner at a time; the caller serialises (the crash hook writes from the
// exit path, which fatal assertions enter one at a time).

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>

#include "CrashReporter/CrashHook.h"
#include "Platform/Exit.h"
#include "Utils/Files/TextFileWriter.h"

namespace CrashReporter
{
    class CrashFileSaver
    {
    public:
        class Writer : boost::noncopyable
        {
        public:
            Writer(const boost::filesystem::path& path, bool append);

            void Add(const std::string& name, const std::string& text);
            void Add(const std::string& name, const std::wstring& text);

            // Test seam: called with each section's name before the section
            // is written. Set it before a crash can happen; never cleared.
            using TSectionObserver = boost::function<void(const std::string& name)>;
            static void SetSectionObserver(const TSectionObserver& fn);

        private:
            void Put(const std::string& name, const QString& text);

            std::unique_ptr<Utils::TextFileWriter> m_file;
        };

        // Opens a new report file on path and writes it.
        static void Save(const boost::filesystem::path& path, const std::vector<AttachedFile>& attaches,
                         const std::wstring& extraInfo, const Platform::ExitInformation& info, bool leaveOutExitTexts);
        // The same through a writer already open on a new file.
        static void Save(Writer& writer, const std::vector<AttachedFile>& attaches, const std::wstring& extraInfo,
                         const Platform::ExitInformation& info, bool leaveOutExitTexts);

        static void AddAttaches(Writer& writer, const std::vector<AttachedFile>& attaches);
    };
}
