#pragma once

// Extracts a whole zip archive into a directory.
//
//     Utils::Unzip::DoUnzip(archive, dir + "/ext", false, "IBM 866", &filter);
//
// Entry names are decoded with a codec chosen by name; an optional filter
// picks the entries to extract. The archive comes from outside, so nothing
// it holds can write beyond the destination: names that are absolute or climb
// out through ".." are refused, no entry is written through a symbolic link
// that leads out of the destination (nor onto a link at its own name), and
// the bytes declared and inflated are capped per entry and in total. Each
// file is written under a temporary name in its folder and takes its name
// only after its entry closed with its declared size and a good CRC, so a
// failed entry leaves nothing behind;
// without overwrite, a file that appears meanwhile is never replaced.
// Entries extracted before a failure stay on disk and extraction stops.
//
// Errors: the archive's own (Utils::ZipArchive::ZipException family) pass
// through; the extraction's are the Unzip::UnzipErr family.
//
// Threads: none; one extraction runs on its caller's thread.

#include <QString>
#include <cstdint>
#include <vector>

#include "ESS/Exception.h"
#include "Utils/Base/BasicInterface.h"

namespace Utils
{
    class ZipItemBase;

    class IUnzipFileFilter : public IBasicInterface
    {
    public:
        // True: extract this entry. name is the decoded entry name.
        virtual bool ExtractItem(ZipItemBase& item, QString name) = 0;
    };

    // Caps on the bytes of one extraction, on what the entry headers declare
    // before anything is written and on the bytes actually inflated, since
    // headers may lie. The defaults hold what this system zips: its log folder
    // (750 MB by default) and crash reports (20 MB).
    struct UnzipLimits
    {
        std::uint64_t m_entryBytes = std::uint64_t(1) << 30;
        std::uint64_t m_totalBytes = std::uint64_t(1) << 30;
    };

    class Unzip
    {
    public:
        class UnzipErr : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };
        class BadCodecName : public UnzipErr
        {
        public:
            using UnzipErr::UnzipErr;
        };
        class FileExists : public UnzipErr
        {
        public:
            using UnzipErr::UnzipErr;
        };
        // The message is the directory's path.
        class CantCreatePath : public UnzipErr
        {
        public:
            using UnzipErr::UnzipErr;
        };
        // The message is the file's path.
        class CantSaveFile : public UnzipErr
        {
        public:
            using UnzipErr::UnzipErr;
        };
        // An entry, or the archive as a whole, inflated beyond its cap.
        class SizeLimitExceeded : public UnzipErr
        {
        public:
            using UnzipErr::UnzipErr;
        };

        using Limits = UnzipLimits;

        // The state of one extraction, made by DoUnzip.
        struct Extraction
        {
            Extraction(const QString& destination, const Limits& limits) : m_destination(destination), m_limits(limits)
            {
            }

            const QString m_destination; // as given, with its trailing separator
            const Limits m_limits;
            QString m_canonicalDest; // made on first use
            QString m_dir;           // canonical folder of lastDir; empty when it was refused
            std::uint64_t m_totalBytes = 0;
        };

        static void DoUnzip(const QString& archivePath, const QString& destination, bool overwrite,
                            const QString& codecName, IUnzipFileFilter* filter, const Limits& limits = Limits());

        static bool IsDir(const QString& path);

        // path is the extraction's destination followed by the decoded entry name.
        static void ProcessItem(ZipItemBase& item, const QString& path, QString& lastDir,
                                std::vector<std::uint8_t>& buffer, bool overwrite, Extraction& extraction);

        // Writes one entry into the extraction's current folder; false when the
        // file cannot be written.
        static bool ExtractFile(const QString& path, ZipItemBase& item, std::vector<std::uint8_t>& buffer,
                                bool overwrite, Extraction& extraction);
    };
} // namespace Utils
