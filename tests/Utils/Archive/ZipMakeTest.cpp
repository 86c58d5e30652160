/*
 * Zips small files from a temporary folder with Utils::ZipMake and checks the result in two ways:
 * read back through Utils::ZipArchive as names and contents, or as raw header bytes at fixed
 * offsets. The fixture writes the same source files before each of its tests and empties the
 * shared debug log lines, so a test sees what its own calls logged. The 32-bit size decision is
 * probed without files, by searching for its threshold. The round trip over 4 GiB uses minizip and
 * zlib directly and is skipped unless an environment variable asks for it.
 */
#include "Utils/Archive/ZipMake.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <zlib.h>

#include "ESS/Exception.h"
#include "Support/FatalText.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Archive/ZipArchive.h"
#include "Utils/Archive/ZipFixtures.h"
#include "Utils/Text/StringConv.h"

namespace
{
    namespace bfs = boost::filesystem;
    using NamedBytes = std::vector<std::pair<std::string, std::string>>;

    // Returns name and content of the entries in archive order, duplicates included. An archive
    // without entries makes the ZipArchive constructor throw, so call this only where at least one
    // entry is expected.
    NamedBytes ReadBack(const bfs::path& archive)
    {
        NamedBytes entries;
        Utils::ZipArchive zip(archive.wstring());
        std::vector<std::uint8_t> buffer;
        for (; !zip.Eof(); zip.Next())
        {
            std::string data;
            // Read returns false while it delivers data and true at the end of the entry. The
            // buffer is not appended after the call that returns true, so that call must bring no
            // bytes.
            while (!zip.Current().Read(buffer, 16384))
                data.append(buffer.begin(), buffer.end());
            entries.emplace_back(zip.Current().Name(), data);
        }
        return entries;
    }

    // Reads count bytes at offset at as a little-endian number, for count up to 4. It starts with
    // the highest byte: 50 4b 03 04 gives 0x04034b50. A read past the end throws std::out_of_range
    // through at().
    std::uint32_t Le(const std::string& bytes, std::size_t at, int count)
    {
        std::uint32_t value = 0;
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the
        // higher bits.
        for (int i = count - 1; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
        return value;
    }

    class ZipMakeTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // The lines live in a static shared by the whole process, so those of earlier tests
            // must go. The first call also installs the redirect that collects them.
            ZipFixtures::DebugLogLines().clear();
            for (const auto& f : m_files)
                ZipFixtures::WriteAll(f.first, f.second);
        }

        bfs::path File(const std::string& rel) const { return m_dir.Path() / rel; }

        ScopedTempDir m_dir;
        // This and the members below are initialized from m_dir, so m_dir must stay declared
        // before them.
        const bfs::path m_root = m_dir.Path() / "root";
        const bfs::path m_archive = m_dir.Path() / "out.zip";
        // The order matters: the naming test pairs its expected names with these files by index.
        // b.txt is larger than the 16384 bytes ReadBack asks for at once, c.txt lies outside
        // m_root, and e.txt gives an entry without data.
        const std::vector<std::pair<bfs::path, std::string>> m_files = {
            {m_root / "a.txt", "a"},
            {m_root / "sub" / "b.txt", ZipFixtures::Noise(40000)},
            {m_dir.Path() / "other" / "c.txt", "c"},
            {m_root / "m.txt", "m"},
            {m_root / "e.txt", ""},
        };
    };

    TEST_F(ZipMakeTest, NamesEntriesByMapThenRootThenOwnName)
    {
        std::vector<bfs::path> files;
        for (const auto& f : m_files)
            files.push_back(f.first);
        Utils::ZipNameMap names;
        // The mapped name is not ASCII, and the expected entry name below is its UTF-8 form.
        names[m_root / "m.txt"] = L"mapped/\u0438\u043c\u044f.txt";
        // An empty mapped name counts as no mapping: the entry is still expected to be called
        // e.txt.
        names[m_root / "e.txt"] = L"";
        // Keys match as written. The extra "." makes this a different path from the one in files,
        // so b.txt keeps the name it gets from the root.
        names[m_root / "sub" / "." / "b.txt"] = L"written differently, so not this file";

        // The root sub/.. must give the same names as m_root, so the root is resolved before names
        // are made relative to it. With an empty root an unmapped file gets its bare file name,
        // whatever its folder.
        const struct
        {
            bfs::path root;
            std::vector<std::string> expected;
        } cases[] = {
            {m_root, {"a.txt", "sub/b.txt", "../other/c.txt", u8"mapped/\u0438\u043c\u044f.txt", "e.txt"}},
            {m_root / "sub" / "..",
             {"a.txt", "sub/b.txt", "../other/c.txt", u8"mapped/\u0438\u043c\u044f.txt", "e.txt"}},
            {bfs::path(), {"a.txt", "b.txt", "c.txt", u8"mapped/\u0438\u043c\u044f.txt", "e.txt"}},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.root.string());
            // Each round writes to the same archive path, so it also replaces the archive of the
            // round before.
            Utils::ZipMake(m_archive, files, c.root, names);
            NamedBytes expected;
            for (std::size_t i = 0; i < m_files.size(); ++i)
                expected.emplace_back(c.expected[i], m_files[i].second);
            EXPECT_EQ(expected, ReadBack(m_archive));
        }
    }

    TEST_F(ZipMakeTest, SameNamesAreNotDetectedAndAnExistingArchiveIsReplaced)
    {
        ZipFixtures::WriteAll(File("x/dup.txt"), "1");
        ZipFixtures::WriteAll(File("y/dup.txt"), "2");
        ZipFixtures::WriteAll(m_archive, "an old file of that name");
        // With an empty root both files are named dup.txt. Both entries must be there, in the
        // order of the list, and nothing of the old file may remain.
        Utils::ZipMake(m_archive, {File("x/dup.txt"), File("y/dup.txt")}, bfs::path(), Utils::ZipNameMap());
        EXPECT_EQ((NamedBytes{{"dup.txt", "1"}, {"dup.txt", "2"}}), ReadBack(m_archive));

        // No files: a valid archive without entries, its end record alone.
        Utils::ZipMake(m_archive, {}, m_root, Utils::ZipNameMap());
        // The end record is 22 bytes: a 4-byte signature and 18 bytes of counts, sizes, offset and
        // comment length, which are all zero here.
        EXPECT_EQ(std::string("PK\x05\x06", 4) + std::string(18, '\0'), ZipFixtures::ReadAll(m_archive));
        EXPECT_THROW(Utils::ZipArchive zip(m_archive.wstring()), Utils::ZipArchive::ZipExceptionGeneral);
    }

    TEST_F(ZipMakeTest, ReportsTheCallToTheDebugLog)
    {
        Utils::ZipNameMap names;
        names[m_root / "a.txt"] = L"A";
        // e.txt is mapped but not zipped: the first log line lists the whole map, whether or not a
        // path is among the files.
        names[m_root / "e.txt"] = L"";
        Utils::ZipMake(m_archive, {m_root / "a.txt", m_root / "sub" / "b.txt"}, m_root, names);

        const std::wstring a = (m_root / "a.txt").wstring();
        const std::wstring b = (m_root / "sub" / "b.txt").wstring();
        // One line describes the call with its files and map, then one line per file gives the
        // entry name chosen for it: A from the map, sub/b.txt from the root.
        const std::vector<std::wstring> expected = {
            L"ZipMake to " + m_archive.wstring() + L"\nrootPath: " + m_root.wstring() + L"\nFile to add: " + a +
                L"\nFile to add: " + b + L"\nnamesMap:\nPath " + a + L" mapped to A\nPath " +
                (m_root / "e.txt").wstring() + L" mapped to \n",
            L"Adding to zip " + a + L" as A\n",
            L"Adding to zip " + b + L" as sub/b.txt\n",
        };
        EXPECT_EQ(expected, ZipFixtures::DebugLogLines());
    }

    TEST_F(ZipMakeTest, SmallFilesGetClassicHeadersWithoutZip64OrDate)
    {
        Utils::ZipMake(m_archive, {m_root / "a.txt"}, m_root, Utils::ZipNameMap());
        const std::string bytes = ZipFixtures::ReadAll(m_archive);
        // Asserted first, because the offsets below mean something only if a local file header
        // starts at byte 0.
        ASSERT_EQ(0x04034b50u, Le(bytes, 0, 4));
        EXPECT_EQ(20u, Le(bytes, 4, 2)) << "version needed: 4.5 would mean Zip64";
        EXPECT_EQ(8u, Le(bytes, 8, 2)) << "deflate";
        EXPECT_EQ(0u, Le(bytes, 10, 2)) << "DOS time";
        // The DOS date holds the day in bits 0 to 4, the month from bit 5 and the years since 1980
        // from bit 9. minizip counts months from 0 and adds 1, so an all-zero date becomes 1 << 5
        // = 0x20.
        EXPECT_EQ(0x0020u, Le(bytes, 12, 2)) << "DOS date of an all-zero calendar date";
        EXPECT_EQ(1u, Le(bytes, 22, 4)) << "uncompressed size";
        EXPECT_EQ(0u, Le(bytes, 28, 2)) << "no extra field";
    }

    // The decision must leave room for deflate's worst growth (zlib's own
    // bound for our settings) below the 32-bit limit, and keep ordinary files
    // classic.
    TEST(ZipMakeZip64, TheSizeDecisionKeepsAMarginForDeflateGrowth)
    {
        // This stream compresses nothing. deflateBound depends on the settings given here, so they
        // must match those used for zip entries.
        z_stream zs{};
        ASSERT_EQ(Z_OK, ::deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
        const std::uint64_t limit = 0xFFFFFFFFu;
        std::uint64_t firstZip64 = 0;
        // A binary search from bit 31 down builds the largest size that stays classic; it relies
        // on the decision switching only once. If that size were 5, step 4 would be taken, 2
        // refused (6), 1 taken (5), and firstZip64 would be 6.
        for (std::uint64_t step = std::uint64_t(1) << 31, size = 0; step != 0; step /= 2)
        {
            if (!Utils::ZipNeedsZip64(size + step))
                size += step;
            firstZip64 = size + 1;
        }
        // Checks the search itself: the decision really changes between these two neighbouring
        // sizes.
        EXPECT_FALSE(Utils::ZipNeedsZip64(firstZip64 - 1));
        EXPECT_TRUE(Utils::ZipNeedsZip64(firstZip64));
        // Even the largest classic file, grown as far as deflate can make it, must stay below the
        // 32-bit limit.
        EXPECT_LT(::deflateBound(&zs, static_cast<uLong>(firstZip64 - 1)), limit);
        EXPECT_GE(firstZip64, std::uint64_t(4000) << 20) << "files below 4000 MiB stay classic";
        for (std::uint64_t size : {std::uint64_t(0), std::uint64_t(1) << 20, std::uint64_t(1) << 31})
            EXPECT_FALSE(Utils::ZipNeedsZip64(size)) << size;
        // The last two sizes have zeros in their low 32 bits, so a decision made on a truncated
        // size would fail here.
        for (std::uint64_t size : {limit - 1, limit, limit + 1, std::uint64_t(1) << 40})
            EXPECT_TRUE(Utils::ZipNeedsZip64(size)) << size;
        ::deflateEnd(&zs);
    }

    TEST_F(ZipMakeTest, FailuresAreTypedAndKeepTheEntriesBefore)
    {
        const std::string missing = File("missing.txt").string();
        const std::string noDir = (m_dir.Path() / "no" / "dir.zip").string();
        // Each case zips a.txt first and then the failing path. In the second case it is the
        // archive that cannot be opened, so a.txt serves for both.
        const struct
        {
            bfs::path archive;
            bfs::path failing;
            std::string message;
        } cases[] = {
            {m_archive, missing, "Can't read file " + missing},
            {noDir, m_root / "a.txt", "Can't open zip " + noDir},
            // Reports a page as its size but holds a few bytes.
            {m_archive, "/sys/devices/system/cpu/online", "Bad file size!"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.message);
            if (c.failing.string().rfind("/sys/", 0) == 0 && !bfs::exists(c.failing))
                continue; // no sysfs here
            try
            {
                Utils::ZipMake(c.archive, {m_root / "a.txt", c.failing}, bfs::path(), Utils::ZipNameMap());
                ADD_FAILURE() << "no exception";
            }
            catch (const ESS::Exception& e)
            {
                // The exception carries wide text, so the expected message, which may contain a
                // path, is converted from the locale's encoding first.
                EXPECT_EQ(Utils::LocaleStringToUnicode(c.message), e.Message());
            }
            // The archive in the missing folder was never created. In the other cases the file
            // must be readable after the exception, so ZipMake has to finish the archive on
            // failure too.
            if (c.archive == m_archive)
            {
                const NamedBytes entries = ReadBack(m_archive);
                // Guards front(). Only the first entry is compared, as the failing file may have
                // left an entry of its own.
                ASSERT_FALSE(entries.empty());
                EXPECT_EQ((std::pair<std::string, std::string>("a.txt", "a")), entries.front());
            }
        }
    }

    TEST(ZipMakeDeathTest, AnEmptyArchiveNameIsFatal)
    {
        // The statement runs in a child process. The log redirect is set up there before ZipMake
        // is called, and the process must end by SIGTERM, not by a normal exit.
        EXPECT_EXIT(
            {
                ZipFixtures::DebugLogLines();
                Utils::ZipMake(bfs::path(), {}, bfs::path(), Utils::ZipNameMap());
            },
            testing::KilledBySignal(SIGTERM), FatalText("!archiveName.empty()"));
    }

    // Writes a sparse file just over 4 GiB and checks its entry: Zip64
    // headers, the 64-bit size and the data with its CRC. minizip 1.1's reader
    // misreads a Zip64 size on 64-bit systems (it reports 0xFFFFFFFF and stops
    // there), so the size is taken from the central Zip64 field and the raw
    // entry is inflated here. Minutes of CPU, about 4 MiB of disk; run with
    // SONVALE_BIG_TESTS=1.
    TEST_F(ZipMakeTest, BigFileRoundTripUsesZip64)
    {
        const char* big = std::getenv("SONVALE_BIG_TESTS");
        if (big == nullptr || std::string(big) != "1")
            GTEST_SKIP() << "set SONVALE_BIG_TESTS=1 to run";

        const bfs::path file = File("big.bin");
        // 4294967306 bytes: cut to 32 bits this would be 10, so a truncated size is easy to tell
        // from the right one.
        const std::uint64_t size = (std::uint64_t(1) << 32) + 10;
        const std::string tail = "tail bytes";
        {
            std::ofstream out(file.string(), std::ios::binary);
            // Seeking past the end leaves a hole that reads as zeros; only the last 10 bytes are
            // written. The scope closes the stream before the size is checked.
            out.seekp(static_cast<std::streamoff>(size - tail.size()));
            out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        }
        ASSERT_EQ(size, bfs::file_size(file));
        Utils::ZipMake(m_archive, {file, m_root / "a.txt"}, bfs::path(), Utils::ZipNameMap());

        unzFile zip = ::unzOpen64(m_archive.c_str());
        ASSERT_NE(nullptr, zip);
        unz_file_info64 info;
        // An extra field's length is a 16-bit number, so 65535 bytes hold any of them.
        std::vector<char> extra(65535);
        ASSERT_EQ(UNZ_OK, ::unzGetCurrentFileInfo64(zip, &info, nullptr, 0, extra.data(),
                                                    static_cast<uLong>(extra.size()), nullptr, 0));
        EXPECT_EQ(45u, info.version_needed);
        const std::string fields(extra.data(), info.size_file_extra);
        std::uint64_t zip64Size = 0;
        // The extra data is a chain of blocks: a 2-byte id, a 2-byte length, then that many bytes.
        // Id 1 is Zip64, whose first 8 bytes here are the uncompressed size, read as two 32-bit
        // halves.
        for (std::size_t at = 0; at + 4 <= fields.size(); at += 4 + Le(fields, at + 2, 2))
        {
            if (Le(fields, at, 2) == 1)
                zip64Size = Le(fields, at + 4, 4) | (std::uint64_t(Le(fields, at + 8, 4)) << 32);
        }
        EXPECT_EQ(size, zip64Size);

        int method = 0;
        int level = 0;
        // The last argument asks for raw mode: reads deliver the compressed bytes as stored, so
        // minizip's own size handling does not cut them short.
        ASSERT_EQ(UNZ_OK, ::unzOpenCurrentFile2(zip, &method, &level, 1));
        EXPECT_EQ(Z_DEFLATED, method);
        z_stream zs{};
        // Negative window bits mean deflate data without a zlib header or checksum, as zip stores
        // it.
        ASSERT_EQ(Z_OK, ::inflateInit2(&zs, -MAX_WBITS));
        std::vector<unsigned char> in(1 << 16);
        std::vector<unsigned char> out(1 << 20);
        std::uint64_t total = 0;
        uLong crc = ::crc32(0L, Z_NULL, 0);
        std::string last;
        int zrc = Z_OK;
        while (zrc != Z_STREAM_END)
        {
            const int n = ::unzReadCurrentFile(zip, in.data(), static_cast<unsigned>(in.size()));
            ASSERT_GT(n, 0) << "the raw data ended before the deflate stream";
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(n);
            do
            {
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                zrc = ::inflate(&zs, Z_NO_FLUSH);
                ASSERT_TRUE(zrc == Z_OK || zrc == Z_STREAM_END) << zrc;
                const std::size_t produced = out.size() - zs.avail_out;
                total += produced;
                crc = ::crc32(crc, out.data(), static_cast<uInt>(produced));
                // Keeps the last 10 bytes of the output across blocks: at most 10 are appended,
                // then the front is trimmed. With 10 kept and 4 new there are 14, and the first 4
                // go.
                last.append(out.data() + produced - std::min(produced, tail.size()), out.data() + produced);
                last.erase(0, last.size() - std::min(last.size(), tail.size()));
            } while (zrc != Z_STREAM_END && (zs.avail_in != 0 || zs.avail_out == 0));
        }
        ::inflateEnd(&zs);
        EXPECT_EQ(size, total);
        // The CRC of the inflated data must equal the one in the central directory.
        EXPECT_EQ(info.crc, crc);
        EXPECT_EQ(tail, last);
        ::unzCloseCurrentFile(zip);

        ASSERT_EQ(UNZ_OK, ::unzGoToNextFile(zip)) << "an entry after the big one is found";
        char name[16] = {};
        // One byte less than the buffer is offered, so the zero from the initializer always ends
        // the name.
        ASSERT_EQ(UNZ_OK, ::unzGetCurrentFileInfo64(zip, &info, name, sizeof(name) - 1, nullptr, 0, nullptr, 0));
        EXPECT_STREQ("a.txt", name);
        ::unzClose(zip);
    }
} // namespace
