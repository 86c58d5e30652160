/*
 * Compresses small files with CompressedFile::MakeDest and inspects the bytes that reach the disk.
 * On success the header, the inflated content and the trailer's length field are compared with
 * what the source calls for. On failure MakeDestMessage turns the thrown FileError into UTF-8
 * text, so that wording and path can be compared. Sources and results are handled in binary mode,
 * since the checks are byte for byte.
 */
#include "Utils/Archive/CompressedFile.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "Support/ScopedTempDir.h"
#include "Utils/Archive/Gzip.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using Utils::CompressedFile;

    std::string ReadWholeFile(const boost::filesystem::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    void WriteBytes(const boost::filesystem::path& path, const std::string& bytes)
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the caller's next step opens it.
        std::ofstream(path.string(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::string MakeDestMessage(const boost::filesystem::path& source, const boost::filesystem::path& dest)
    {
        try
        {
            CompressedFile(source.wstring(), dest.wstring()).MakeDest(false);
        }
        catch (const CompressedFile::FileError& e)
        {
            return Utils::WstringToUtf8(e.Message());
        }
        return "(no exception)";
    }

    class CompressedFileTest : public testing::Test
    {
    protected:
        boost::filesystem::path In(const char* name) const { return m_dir.Path() / name; }

        ScopedTempDir m_dir;
    };

    TEST_F(CompressedFileTest, WritesOneGzipMemberOfTheSource)
    {
        std::string big;
        for (int i = 0; i < 20000; ++i)
            big += static_cast<char>((i * 7919) % 251);
        for (const std::string& content : {std::string(), std::string("x"), std::string("\0\r\n\xff", 4), big})
        {
            WriteBytes(In("src.bin"), content);
            WriteBytes(In("dst.gz"), std::string(100000, 'o')); // replaced, not appended to
            CompressedFile(In("src.bin").wstring(), In("dst.gz").wstring()).MakeDest(true);

            const std::string gz = ReadWholeFile(In("dst.gz"));
            // A 10-byte header and an 8-byte trailer are the least a gzip member takes; stopping
            // here also keeps size() - 4 below from wrapping.
            ASSERT_GE(gz.size(), 18u);
            // Magic, deflate, no flags (no name, no comment), time 0.
            EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
            EXPECT_EQ(Utils::decompress_gzip(gz), content) << content.size();
            // One member and nothing after it: the trailer's length is the source's.
            const std::string length = gz.substr(gz.size() - 4);
            // The length is stored low byte first: 20000 is 0x4E20, stored as 20 4E 00 00, and
            // 0x20 | 0x4E << 8 gives 20000 again. Each char goes through uint8_t because a signed
            // one above 0x7F would spread its sign over the upper bits.
            const std::uint32_t isize = static_cast<std::uint8_t>(length[0]) |
                                        static_cast<std::uint8_t>(length[1]) << 8 |
                                        static_cast<std::uint8_t>(length[2]) << 16 |
                                        static_cast<std::uint32_t>(static_cast<std::uint8_t>(length[3])) << 24;
            EXPECT_EQ(isize, content.size());
        }
    }

    TEST_F(CompressedFileTest, UnopenableOrFailingFilesThrowNamingThePath)
    {
        WriteBytes(In("src.bin"), "data");
        EXPECT_EQ(MakeDestMessage(In("missing.bin"), In("dst.gz")),
                  "Can't open source file " + In("missing.bin").string());
        EXPECT_FALSE(boost::filesystem::exists(In("dst.gz")));
        EXPECT_EQ(MakeDestMessage(In("src.bin"), In("no/such/dir/dst.gz")),
                  "Can't open destination file " + In("no/such/dir/dst.gz").string());
        // /dev/full opens normally but refuses writes for lack of space, so this reaches the write
        // error and not the open error.
        EXPECT_EQ(MakeDestMessage(In("src.bin"), "/dev/full"),
                  "Can't write the compressed copy of " + In("src.bin").string() + " to /dev/full");
    }

    TEST_F(CompressedFileTest, ADirectoryAsSourceIsAnError)
    {
        boost::filesystem::create_directory(In("folder"));
        const std::string message = MakeDestMessage(In("folder"), In("dst.gz"));
        EXPECT_NE(message.find(In("folder").string()), std::string::npos) << message;
    }
} // namespace
