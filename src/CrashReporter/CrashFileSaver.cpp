/*
 * Writes a crash report as a series of named text sections. Save gathers the build, system, thread
 * and exit details and hands each to Writer::Add, whose overloads convert narrow or wide text to
 * QString before Put writes it. Attachments are listed by path only; their contents are not copied
 * into the report.
 */
#include "CrashReporter/CrashFileSaver.h"

#include <QString>
#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "AppUtils/AppBuildInfo.h"
#include "ESS/Exception.h"
#include "Platform/OsVersion.h"
#include "Platform/PlatformServices.h"
#include "Utils/Time/PtimeFormatter.h"

namespace fs = boost::filesystem;

namespace CrashReporter
{
    namespace
    {
        const char* const c_codec = "utf-8";

        // Holding the observer in a function-local static constructs it on first use, so it can be
        // set or tested regardless of the order in which static objects are initialised.
        CrashFileSaver::Writer::TSectionObserver& SectionObserver()
        {
            static CrashFileSaver::Writer::TSectionObserver fn;
            return fn;
        }

        std::unique_ptr<Utils::TextFileWriter> OpenFile(const fs::path& path, bool append)
        {
            const QString name = QString::fromLocal8Bit(path.string().c_str());
            if (append)
                return std::make_unique<Utils::TextFileWriter>(name, true, false, false, c_codec);
            // createNew makes an existing name an error instead of overwriting it. The crash hook
            // relies on that to claim a report name and move on to the next when it is taken.
            Utils::TextFileWriter::OwnerOnly newOnly;
            newOnly.createNew = true;
            return std::make_unique<Utils::TextFileWriter>(name, newOnly, false, false, c_codec);
        }
    }

    CrashFileSaver::Writer::Writer(const fs::path& path, bool append) : m_file(OpenFile(path, append))
    {
    }

    void CrashFileSaver::Writer::Add(const std::string& name, const std::string& text)
    {
        // Each byte becomes one character, so byte E9 is stored in the UTF-8 file as C3 A9. Text
        // that is already UTF-8 would have its multi-byte characters split, so non-ASCII text
        // should use the wide overload.
        Put(name, QString::fromLatin1(text.data(), static_cast<int>(text.size())));
    }

    void CrashFileSaver::Writer::Add(const std::string& name, const std::wstring& text)
    {
        Put(name, QString::fromStdWString(text));
    }

    // A failed write is not reported: the process is ending, and whatever
    // reached the file is still worth keeping.
    void CrashFileSaver::Writer::Put(const std::string& name, const QString& text)
    {
        // Calling an empty boost::function throws, hence the test; normally no observer is set.
        if (!SectionObserver().empty())
            SectionObserver()(name);
        // Add("version", "abc") yields the line "[cr-section-version]", the line "abc" and an
        // empty line.
        m_file->Write(QString::fromLatin1(("[cr-section-" + name + "]").c_str()), true);
        m_file->Write(text, true);
        m_file->Write(QString(), true);
    }

    void CrashFileSaver::Writer::SetSectionObserver(const TSectionObserver& fn)
    {
        // Replaces any earlier observer; passing an empty function turns the calls off.
        SectionObserver() = fn;
    }

    void CrashFileSaver::Save(const fs::path& path, const std::vector<AttachedFile>& attaches,
                              const std::wstring& extraInfo, const Platform::ExitInformation& info,
                              bool leaveOutExitTexts)
    {
        // The writer is local, so the file is closed when this overload returns. With the other
        // overload the caller keeps the writer, and the crash hook resets it before aborting.
        Writer writer(path, false);
        Save(writer, attaches, extraInfo, info, leaveOutExitTexts);
    }

    void CrashFileSaver::Save(Writer& writer, const std::vector<AttachedFile>& attaches, const std::wstring& extraInfo,
                              const Platform::ExitInformation& info, bool leaveOutExitTexts)
    {
        const AppUtils::AppBuildInfo build;
        writer.Add("date-time", Utils::PosixDtFormat(std::string("%Y-%m-%d %H:%M:%S"),
                                                     boost::posix_time::second_clock::local_time()));
        writer.Add("build-info", build.GetFullBuildInfo(true));
        writer.Add("version", build.DevVersion());
        const std::string jenkins = build.JenkinsUrl();
        if (!jenkins.empty())
            writer.Add("jenkins", jenkins);
        writer.Add("os-version", Platform::OsVersion().m_description);
        writer.Add("thread", ESS::CurrentThreadInfo());
        // Drops both exit texts together; the other sections are unaffected.
        if (!leaveOutExitTexts)
        {
            writer.Add("text-brief", info.details);
            writer.Add("text", info.message);
        }
        if (!extraInfo.empty())
            writer.Add("extra-info", extraInfo);
        writer.Add("user", Platform::GetComputerUserName(false) + L"@" + Platform::GetComputerName());
        AddAttaches(writer, attaches);
    }

    // The path in the locale's encoding, so a non-ASCII path reads as it does
    // in the file system.
    void CrashFileSaver::AddAttaches(Writer& writer, const std::vector<AttachedFile>& attaches)
    {
        // Uses the wide overload on purpose, since the narrow one would garble a UTF-8 path. The
        // hook's dump, named "dump", would appear as section "attach-dump".
        for (const AttachedFile& file : attaches)
            writer.Add("attach-" + file.name, QString::fromLocal8Bit(file.path.string().c_str()).toStdWString());
    }
}
