#pragma once

// Zip archives for the zip tests and the zip fuzzer's seeds. Sound archives
// come from Utils::ZipMake; hostile ones are written with minizip directly
// (names that leave the destination, headers that understate or overstate the
// data, a CRC patched after writing).

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <minizip/zip.h>
#include <zlib.h>

#include "Utils/Archive/ZipMake.h"
#include "Utils/Files/DebugLogFile.h"

namespace ZipFixtures
{
    // The fallback debug log's lines from here on, in order: ZipMake reports
    // there, and without the redirect the log would need the executable's record.
    inline std::vector<std::wstring>& DebugLogLines()
    {
        static std::vector<std::wstring>* const s_lines = []
        {
            auto* lines = new std::vector<std::wstring>();
            Utils::DebugLogFile::SetRedirect([lines](const std::wstring& text) { lines->push_back(text); });
            return lines;
        }();
        return *s_lines;
    }

    struct Entry
    {
        std::string name; // raw bytes as stored
        std::string data;
        int method = Z_DEFLATED; // or 0: stored
    };

    inline std::string ReadAll(const boost::filesystem::path& file)
    {
        std::ifstream in(file.string(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    inline void WriteAll(const boost::filesystem::path& file, const std::string& bytes)
    {
        boost::filesystem::create_directories(file.parent_path());
        std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + file.string());
    }

    // Bytes that deflate poorly, the same on every run.
    inline std::string Noise(std::size_t size, std::uint32_t seed = 1)
    {
        std::string bytes(size, '\0');
        for (char& c : bytes)
        {
            seed = seed * 1664525u + 1013904223u;
            c = static_cast<char>(seed >> 24);
        }
        return bytes;
    }

    class Writer
    {
    public:
        explicit Writer(const boost::filesystem::path& archive)
            : m_zip(::zipOpen64(archive.c_str(), APPEND_STATUS_CREATE))
        {
            if (m_zip == nullptr)
                throw std::runtime_error("zipOpen64 " + archive.string());
        }
        ~Writer() { Close(); }
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        void Add(const Entry& e)
        {
            zip_fileinfo info{};
            Check(::zipOpenNewFileInZip64(m_zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, e.method,
                                          Z_DEFAULT_COMPRESSION, 0));
            if (!e.data.empty())
                Check(::zipWriteInFileInZip(m_zip, e.data.data(), static_cast<unsigned>(e.data.size())));
            Check(::zipCloseFileInZip(m_zip));
        }

        // An entry holding the raw deflate stream of data while its header
        // claims claimedSize bytes; the CRC is the real data's unless given.
        void AddLying(const std::string& name, const std::string& data, std::uint64_t claimedSize,
                      const uLong* claimedCrc = nullptr)
        {
            zip_fileinfo info{};
            Check(::zipOpenNewFileInZip2_64(m_zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                            Z_DEFAULT_COMPRESSION, 1, 0));
            const std::string deflated = RawDeflate(data);
            Check(::zipWriteInFileInZip(m_zip, deflated.data(), static_cast<unsigned>(deflated.size())));
            const uLong crc = claimedCrc != nullptr
                                  ? *claimedCrc
                                  : ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
            Check(::zipCloseFileInZipRaw64(m_zip, claimedSize, crc));
        }

        void Close()
        {
            if (m_zip != nullptr)
            {
                ::zipClose(m_zip, nullptr);
                m_zip = nullptr;
            }
        }

    private:
        static void Check(int rc)
        {
            if (rc != ZIP_OK)
                throw std::runtime_error("minizip error " + std::to_string(rc));
        }

        static std::string RawDeflate(const std::string& data)
        {
            z_stream zs{};
            if (::deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw std::runtime_error("deflateInit2");
            std::string out(::deflateBound(&zs, data.size()), '\0');
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            zs.avail_in = static_cast<uInt>(data.size());
            zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
            zs.avail_out = static_cast<uInt>(out.size());
            const int rc = ::deflate(&zs, Z_FINISH);
            out.resize(zs.total_out);
            ::deflateEnd(&zs);
            if (rc != Z_STREAM_END)
                throw std::runtime_error("deflate");
            return out;
        }

        zipFile m_zip;
    };

    inline void WriteArchive(const boost::filesystem::path& archive, const std::vector<Entry>& entries)
    {
        Writer w(archive);
        for (const Entry& e : entries)
            w.Add(e);
    }

    // Flips the CRC of the first entry in both its local and its central
    // header, so that the data opens and only the final check fails.
    inline void CorruptFirstCrc(const boost::filesystem::path& archive)
    {
        std::string bytes = ReadAll(archive);
        const std::string central("PK\x01\x02", 4);
        const std::size_t c = bytes.find(central);
        if (bytes.compare(0, 4, "PK\x03\x04", 4) != 0 || c == std::string::npos)
            throw std::runtime_error("not a minizip archive");
        bytes[14] = static_cast<char>(bytes[14] ^ 0x5a);
        bytes[c + 16] = static_cast<char>(bytes[c + 16] ^ 0x5a);
        WriteAll(archive, bytes);
    }

    // The files of the sound archive, relative to its root.
    inline std::vector<Entry> SoundFiles()
    {
        return {{"readme.txt", "hello, zip\n"},
                {"sub/data.bin", Noise(100000)},
                {"sub/deeper/empty.txt", ""},
                {"sub/zeros.bin", std::string(200000, '\0')}};
    }

    // Writes SoundFiles under scratch and zips them with ZipMake, named
    // relative to scratch.
    inline void MakeSound(const boost::filesystem::path& scratch, const boost::filesystem::path& archive)
    {
        DebugLogLines();
        std::vector<boost::filesystem::path> files;
        for (const Entry& e : SoundFiles())
        {
            WriteAll(scratch / e.name, e.data);
            files.push_back(scratch / e.name);
        }
        Utils::ZipMake(archive, files, scratch, Utils::ZipNameMap());
    }

    struct Fixture
    {
        std::string name;
        // Writes the archive; scratch is an empty folder for source files.
        std::function<void(const boost::filesystem::path& scratch, const boost::filesystem::path& archive)> make;
    };

    // Every archive the tests use, by name; the fuzzer's seeds.
    inline std::vector<Fixture> All()
    {
        using P = boost::filesystem::path;
        const auto entries = [](std::vector<Entry> list)
        { return [list](const P&, const P& archive) { WriteArchive(archive, list); }; };
        // One entry of data whose header claims claimedSize bytes (and crc, when given).
        const auto lying = [](std::string data, std::uint64_t claimedSize, boost::optional<uLong> crc = boost::none)
        {
            return [=](const P&, const P& archive)
            {
                Writer w(archive);
                w.AddLying("lie.bin", data, claimedSize, crc ? &*crc : nullptr);
            };
        };
        return {
            {"sound", MakeSound},
            {"folders", entries({{"d/", ""}, {"d/e/", ""}, {"d/e/f.txt", "f"}, {"g.txt", "g", 0}})},
            {"cp866-name", entries({{"\x80\xae.txt", "cyrillic"}})},
            {"same-name-twice", entries({{"a.txt", "first"}, {"A.TXT", "second"}})},
            {"climb", entries({{"ok.txt", "ok"}, {"../x", "escaped"}})},
            {"climb-inner", entries({{"a/../../x", "escaped"}})},
            {"climb-folder", entries({{"../d/", ""}})},
            {"absolute", entries({{"/abs", "escaped"}})},
            {"big-entry", entries({{"big.bin", std::string(1 << 20, 'z')}})},
            {"lying-size",
             [](const P&, const P& archive)
             {
                 Writer w(archive);
                 w.AddLying("bomb.bin", std::string(1 << 20, '\0'), 100);
             }},
            {"overstated-size", lying(Noise(1000), 100000)},
            {"overstated-size-bad-crc", lying(Noise(1000), 100000, uLong(0xDEADBEEF))},
            {"declares-1-GiB", lying("x", std::uint64_t(1) << 30)},
            {"declares-beyond-1-GiB", lying("x", (std::uint64_t(1) << 30) + 1)},
            {"bad-crc",
             [](const P&, const P& archive)
             {
                 WriteArchive(archive, {{"crc.txt", "the checksum of this text is wrong"}});
                 CorruptFirstCrc(archive);
             }},
        };
    }

    // Writes the named fixture to archive.
    inline void Make(const std::string& name, const boost::filesystem::path& scratch,
                     const boost::filesystem::path& archive)
    {
        for (const Fixture& f : All())
        {
            if (f.name == name)
            {
                f.make(scratch, archive);
                return;
            }
        }
        throw std::runtime_error("no zip fixture " + name);
    }
} // namespace ZipFixtures
