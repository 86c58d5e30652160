// Fuzz target: the zip reader and the unzip over an archive's bytes. minizip
// reads files only, so each input is written to a file first; every entry is
// then read through ZipItemBase::Read, and the archive is extracted into a
// fresh folder with small caps.
//
// Findings: an exception outside the zip and unzip families; any fatal
// assertion; an entry read to its end without an error whose bytes differ in
// number from its header's size; anything written outside the extraction
// folder (three levels down in the scratch folder, so that climbing out shows).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <stdlib.h>

#include "FatalAsFinding.h"
#include "Utils/Archive/Unzip.h"
#include "Utils/Archive/ZipArchive.h"
#include "Utils/Files/DebugLogFile.h"

namespace
{
    namespace bfs = boost::filesystem;

    void Check(bool cond)
    {
        if (!cond)
            std::abort();
    }

    // The process's scratch folder, made once; removed at a normal exit
    // (libFuzzer's findings end the process without it). Never destroyed, so
    // that the exit handler still finds it.
    const bfs::path& Scratch()
    {
        static const bfs::path* const s_dir = []
        {
            const char* tmp = ::getenv("TMPDIR");
            std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zipfuzz-XXXXXX";
            Check(::mkdtemp(&pattern[0]) != nullptr);
            std::atexit(
                []
                {
                    boost::system::error_code ec;
                    bfs::remove_all(Scratch(), ec);
                });
            return new bfs::path(pattern);
        }();
        return *s_dir;
    }

    void ReadEntries(const bfs::path& archive)
    {
        try
        {
            Utils::ZipArchive zip(archive.wstring());
            std::vector<std::uint8_t> buffer;
            for (; !zip.Eof(); zip.Next())
            {
                Utils::ZipItemBase& item = zip.Current();
                std::uint64_t total = 0;
                try
                {
                    while (total < (1u << 20))
                    {
                        if (item.Read(buffer, 4096))
                        {
                            Check(total == static_cast<std::uint64_t>(item.UncompressedSize()));
                            break;
                        }
                        total += buffer.size();
                    }
                }
                catch (const Utils::ZipArchive::ZipException&)
                {
                }
            }
        }
        catch (const Utils::ZipArchive::ZipException&)
        {
        }
    }

    void Extract(const bfs::path& archive, const bfs::path& dest)
    {
        Utils::UnzipLimits limits;
        limits.m_entryBytes = 1 << 20;
        limits.m_totalBytes = 4 << 20;
        try
        {
            Utils::Unzip::DoUnzip(QString::fromStdString(archive.string()), QString::fromStdString(dest.string()),
                                  false, "IBM 866", nullptr, limits);
        }
        catch (const Utils::ZipArchive::ZipException&)
        {
        }
        catch (const Utils::Unzip::UnzipErr&)
        {
        }
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MakeFatalAFinding();
    static const bool g_quietLog = []
    {
        Utils::DebugLogFile::SetRedirect([](const std::wstring&) {});
        return true;
    }();
    (void)g_quietLog;

    if (size > (1u << 20))
        return 0;
    const bfs::path archive = Scratch() / "in.zip";
    const bfs::path dest = Scratch() / "d1" / "d2" / "out";
    {
        std::ofstream out(archive.string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        Check(static_cast<bool>(out));
    }

    ReadEntries(archive);
    Extract(archive, dest);

    const std::string inside = dest.string() + "/";
    for (bfs::recursive_directory_iterator it(Scratch()), end; it != end; ++it)
    {
        const bfs::path& p = it->path();
        Check(p == archive || p == dest || p == dest.parent_path() || p == dest.parent_path().parent_path() ||
              p.string().compare(0, inside.size(), inside) == 0);
    }
    bfs::remove_all(dest);
    return 0;
}
