/*
 * Packs a list of files into a new zip, one deflated entry after another, through minizip's
 * writing side. ZipMake logs the request, opens the archive, then for each file works out the
 * entry name, begins the entry, copies the data through a shared buffer and closes the entry; the
 * archive is closed last. Two wrappers hold the archive and the current entry. Their Close methods
 * throw on failure and end the normal path, while their destructors only tidy up when an exception
 * passes, the entry always before the archive.
 */
#include "Utils/Archive/ZipMake.h"

#include <QFile>
#include <QString>
#include <cstring>
#include <iterator>

#include <boost/any.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/noncopyable.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>
#include <minizip/zip.h>

#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "Utils/Files/DebugLogFile.h"
#include "Utils/Memory/ByteArray.h"
#include "Utils/Text/StringConv.h"

namespace Utils
{
    namespace
    {
        const std::size_t c_bufferSize = 16384;
        const std::uint64_t c_classicLimit = 0xFFFFFFFFu;

        class ZipException : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        [[noreturn]] void Fail(const std::string& message)
        {
            ESS_THROW_PAYLOAD(ZipException, ESS::ToWide(message), boost::any());
        }

        class ZipHandle : boost::noncopyable
        {
        public:
            // APPEND_STATUS_CREATE starts a new archive, so an existing file of that name is
            // replaced. When opening fails the constructor throws and the destructor doesn't run.
            explicit ZipHandle(const std::string& archiveName)
                : m_handle(::zipOpen64(archiveName.c_str(), APPEND_STATUS_CREATE)), m_name(archiveName)
            {
                if (m_handle == nullptr)
                    Fail("Can't open zip " + archiveName);
            }

            // Only on the way out of a failure; the normal path closes with Close.
            ~ZipHandle()
            {
                if (m_handle != nullptr)
                    ::zipClose(m_handle, nullptr);
            }

            // The archive's central directory is written here: a failure means
            // an unusable archive.
            void Close()
            {
                zipFile handle = m_handle;
                // Cleared before the call because zipClose frees the handle even when it fails;
                // otherwise the destructor would close it a second time while the exception from
                // Fail unwinds.
                m_handle = nullptr;
                if (::zipClose(handle, nullptr) != ZIP_OK)
                    Fail("Can't close zip " + m_name);
            }

            zipFile Get() const { return m_handle; }

        private:
            zipFile m_handle;
            const std::string m_name;
        };

        class ZipFile : boost::noncopyable
        {
        public:
            ZipFile(const ZipHandle& zip, const std::string& utf8Name, bool zip64)
                : m_handle(zip.Get()), m_name(utf8Name)
            {
                zip_fileinfo info;
                // The zeroed info means that the source file's modification time is not stored in
                // the entry.
                std::memset(&info, 0, sizeof(info));
                // The zip64 choice has to be made now, because the entry's local header goes out
                // ahead of its data and needs room for the 64-bit sizes. The negative window bits
                // ask for raw deflate without a zlib header, as zip entries require.
                const int rc = ::zipOpenNewFileInZip3_64(m_handle, utf8Name.c_str(), &info, nullptr, 0, nullptr, 0,
                                                         nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8,
                                                         Z_DEFAULT_STRATEGY, nullptr, 0, zip64 ? 1 : 0);
                if (rc != ZIP_OK)
                    Fail("Can't add file to zip " + utf8Name);
                m_open = true;
            }

            ~ZipFile()
            {
                // The result is ignored, since this runs only while another exception is already
                // on its way and a second one would end the program.
                if (m_open)
                    ::zipCloseFileInZip(m_handle);
            }

            void Write(const ByteArray& data)
            {
                // The cast loses nothing as long as the data comes from ZipMake's buffer, at most
                // 16384 bytes at a time.
                if (::zipWriteInFileInZip(m_handle, data.Data(), static_cast<unsigned>(data.Size())) != ZIP_OK)
                    Fail("Can't write data");
            }

            // Finishes the deflate stream and writes the sizes and the CRC.
            void Close()
            {
                // Cleared first, so that a failed close is not repeated by the destructor.
                m_open = false;
                if (::zipCloseFileInZip(m_handle) != ZIP_OK)
                    Fail("Can't close file in zip " + m_name);
            }

        private:
            const zipFile m_handle;
            const std::string m_name;
            bool m_open = false;
        };

        // With the root /logs, the file /logs/app/a.log becomes app/a.log; with an empty root it
        // becomes a.log. Names are not checked for duplicates: without a root or a mapping, files
        // of the same name from two folders get the same entry name.
        std::wstring EntryName(const boost::filesystem::path& file, const boost::filesystem::path& rootPath,
                               const ZipNameMap& names)
        {
            // The path is looked up as it stands in the file list, not made canonical, so the
            // map's key must have the same elements. An empty mapped name counts as no mapping.
            const auto mapped = names.find(file);
            if (mapped != names.end() && !mapped->second.empty())
                return mapped->second;
            // Both sides are made canonical first, so that symbolic links, "." and ".." in either
            // path don't distort the relative name.
            if (!rootPath.empty())
                return boost::filesystem::weakly_canonical(file)
                    .lexically_relative(boost::filesystem::weakly_canonical(rootPath))
                    .wstring();
            return file.filename().wstring();
        }

        void Report(const boost::filesystem::path& archive, const std::vector<boost::filesystem::path>& files,
                    const boost::filesystem::path& rootPath, const ZipNameMap& names)
        {
            // Gathered into one buffer so that the whole request reaches the log in a single
            // write.
            fmt::wmemory_buffer text;
            fmt::format_to(std::back_inserter(text), L"ZipMake to {}\n", archive.wstring());
            fmt::format_to(std::back_inserter(text), L"rootPath: {}\n", rootPath.wstring());
            for (const boost::filesystem::path& file : files)
                fmt::format_to(std::back_inserter(text), L"File to add: {}\n", file.wstring());
            fmt::format_to(std::back_inserter(text), L"namesMap:\n");
            for (const auto& entry : names)
                fmt::format_to(std::back_inserter(text), L"Path {} mapped to {}\n", entry.first.wstring(),
                               entry.second);
            DebugLogFile::Write(fmt::to_string(text), false);
        }
    } // namespace

    // Errs on the side of Zip64: 4280000000 bytes are still below the limit, but the allowance
    // brings the sum to 4296719774 and the answer is true; for 4278190080 the sum is 4294902784
    // and the answer is false.
    bool ZipNeedsZip64(std::uint64_t fileSize)
    {
        // Deflate adds at most a few bytes per 16 KiB stored block; 1/256
        // plus a constant is far above that.
        return fileSize + fileSize / 256 + 1024 >= c_classicLimit;
    }

    void ZipMake(const boost::filesystem::path& archive, const std::vector<boost::filesystem::path>& files,
                 const boost::filesystem::path& rootPath, const ZipNameMap& names)
    {
        // Logged before anything can fail, so the request is on record even when the archive
        // cannot be opened.
        Report(archive, files, rootPath, names);

        const std::string archiveName = UnicodeToLocaleString(archive.wstring());
        ESS_ASSERT(!archiveName.empty());
        ZipHandle zip(archiveName);

        ByteArray buffer(std::size_t(0), std::uint8_t(0), c_bufferSize);
        for (const boost::filesystem::path& path : files)
        {
            // Opened before the entry is begun, so an unreadable file adds no entry of its own.
            QFile file(QString::fromStdWString(path.wstring()));
            if (!file.open(QIODevice::ReadOnly))
                Fail("Can't read file " + path.string());

            const std::wstring entryName = EntryName(path, rootPath, names);
            DebugLogFile::Write(fmt::format(L"Adding to zip {} as {}\n", path.wstring(), entryName), false);

            const std::string utf8Name = WstringToUtf8(entryName);
            ZipFile entry(zip, utf8Name, ZipNeedsZip64(static_cast<std::uint64_t>(file.size())));
            std::uint64_t total = 0;
            while (!file.atEnd())
            {
                // Asks for the full capacity each time. A 40000-byte file takes chunks of 16384,
                // 16384 and 7232 when each read is filled.
                const qint64 count =
                    file.read(reinterpret_cast<char*>(buffer.Data()), static_cast<qint64>(buffer.Capacity()));
                if (count < 0)
                    Fail("Read error in file " + path.string());
                // Without this stop, a file that yields nothing though not at its end would loop
                // forever; the size check below then decides whether the data was complete.
                if (count == 0)
                    break;
                // Write sends Size() bytes, so the size must match this read, above all for a
                // short last chunk.
                buffer.Resize(static_cast<std::size_t>(count));
                entry.Write(buffer);
                total += static_cast<std::uint64_t>(count);
            }
            // The size is asked for again here, so a file cut short while it was being read fails
            // too. An empty file passes with 0 and gives an empty entry.
            if (total != static_cast<std::uint64_t>(file.size()))
                Fail("Bad file size!");
            entry.Close();
            file.close();
        }
        // The archive is usable only once this returns. An empty file list still gets here and
        // gives an archive without entries, which ZipArchive refuses to open.
        zip.Close();
    }
} // namespace Utils
