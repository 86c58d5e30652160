/*
 * Checks the log device that writes its records XORed with a key stream. The file starts with
 * eight plain header bytes; after them come the texts as UTF-8, each followed by "\r\n", and the
 * key runs on from one record to the next. Tests create a device in a temporary directory, write
 * to it and read the raw bytes back, comparing them with a key drawn separately in this code. The
 * remaining tests cover file naming, failure to open and a write cut short by a size limit.
 */
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "ESS/Exception.h"
#include "QmLogV2/Output/LogEncFileOutput.h"
#include "Support/LogTestRoot.h"
#include "Support/ScopedTempDir.h"

namespace EncFileOutputTest
{
    namespace
    {
        namespace fs = std::filesystem;
        using namespace QmLogV2;

        // These bytes are not XORed, so the first key byte belongs to the file's byte 8.
        const std::string c_header("LOGZ\x20\x10\xAB\x01", 8);

        std::string ReadBytes(const fs::path& path)
        {
            // A file that can't be opened reads as an empty string, so the comparisons fail
            // instead of throwing.
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        // The first count key bytes, drawn here without the writer's code.
        std::string KeyBytes(std::size_t count)
        {
            // The standard fixes the output of mt19937 for a given seed, so the bytes are the same
            // with any library. Each 32-bit output gives one key byte, its top eight bits.
            std::mt19937 generator(0x6C6F677A);
            std::string key;
            for (std::size_t i = 0; i < count; ++i)
                key += static_cast<char>(generator() >> 24);
            return key;
        }

        // The length comes from a, so b must be at least as long. XOR undoes itself: the same
        // helper gets the key from file and plain text, and the file's bytes from plain text and
        // key.
        std::string Xor(const std::string& a, const std::string& b)
        {
            std::string res(a.size(), '\0');
            for (std::size_t i = 0; i < a.size(); ++i)
                res[i] = static_cast<char>(a[i] ^ b[i]);
            return res;
        }

        class LogEncFileOutputTest : public testing::Test
        {
        protected:
            LogFileOutputResult Create(const fs::path& path)
            {
                return CreateLogEncFileOutput(path.wstring(), m_log.Root());
            }

            LogTestRoot m_log;
            ScopedTempDir m_temp;
            // Must stay below m_temp: members are initialised in the order of declaration, and
            // this one reads m_temp's path.
            const fs::path m_dir{m_temp.Path().string()};
        };

        TEST_F(LogEncFileOutputTest, KeyStreamIsTheTopByteOfEachGeneratorOutputAcrossRecords)
        {
            const LogFileOutputResult res = Create(m_dir);
            // Records of 1, 2 and 3 bytes of UTF-8, then a long one.
            const std::wstring texts[] = {L"a", L"\u044F", L"\u20AC", std::wstring(600, L'x')};
            // With their line ends the four texts take 3, 4, 5 and 602 bytes, 614 in all.
            std::string plain;
            for (const std::wstring& text : texts)
            {
                res.m_device->Write(text);
                plain += Utils::WstringToUtf8(text) + "\r\n";
            }

            const std::string file = ReadBytes(res.m_fileName);
            // Has to hold before Xor() is called below, which indexes plain by the length of the
            // file's remainder.
            ASSERT_EQ(file.size(), c_header.size() + plain.size());
            EXPECT_EQ(file.substr(0, c_header.size()), c_header);
            // What is left is the key the device used. If the stream began again with each record,
            // the fourth byte, the first of the second record, would already differ.
            const std::string key = Xor(file.substr(c_header.size()), plain);
            EXPECT_EQ(key, KeyBytes(plain.size()));
            // Known answer for the seed, pinned apart from any generator.
            EXPECT_EQ(key.substr(0, 8), std::string("\x9A\x76\x92\x43\x62\xEE\xB0\x61", 8));
        }

        TEST_F(LogEncFileOutputTest, NewFileIsTheHeaderAndAnEmptyRecordAddsTwoBytes)
        {
            const fs::path given = m_dir / "app.log";
            // The process id goes after the extension, so "app.log" becomes "app.log_pid" and the
            // number.
            const fs::path file = m_dir / ("app.log_pid" + std::to_string(::getpid()));
            ScopedTempDir::WriteFile(file.string(), std::string(100, 'z')); // emptied on creation

            const LogFileOutputResult res = Create(given);
            ASSERT_EQ(fs::path(res.m_fileName), file);
            EXPECT_EQ(res.m_device->Info(), file.wstring());
            EXPECT_EQ(ReadBytes(file), c_header);

            // The line end is written even without text, which makes the file 10 bytes long.
            res.m_device->Write(L"");
            EXPECT_EQ(ReadBytes(file), c_header + Xor("\r\n", KeyBytes(2)));
        }

        TEST_F(LogEncFileOutputTest, FileThatCannotBeOpenedThrows)
        {
            ScopedTempDir::WriteFile((m_dir / "plain").string(), "");
            // A directory with the very name the device would choose makes the open fail, though
            // the path itself is fine.
            fs::create_directory(m_dir / ("taken.log_pid" + std::to_string(::getpid())));
            struct Case
            {
                fs::path path;
                std::wstring message;
            };
            const Case cases[] = {
                {m_dir / "plain" / "sub", L"Can't open file "}, // no name: below a regular file
                {m_dir / "taken.log", L"Can't open file " + (m_dir / "taken.log_pid").wstring() +
                                          std::to_wstring(::getpid())},
            };
            for (const Case& c : cases)
            {
                // Stays in place if Create() doesn't throw, so the comparison fails with a
                // readable text.
                std::wstring message = L"nothing thrown";
                testing::internal::CaptureStderr(); // the unnamed file's stop report
                try
                {
                    Create(c.path);
                }
                catch (const ESS::Exception& e)
                {
                    message = e.Message();
                }
                testing::internal::GetCapturedStderr();
                EXPECT_EQ(message, c.message) << c.path;
            }
        }

        TEST_F(LogEncFileOutputTest, ShortWriteStopsTheDeviceForGood)
        {
            const LogFileOutputResult res = Create(m_dir);
            rlimit saved{};
            ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
            // Writing past the limit raises SIGXFSZ, which by default ends the process. When it is
            // ignored, the write just fails and the device can react.
            const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = saved;
            // Room for the stop report in the captured standard error too.
            limit.rlim_cur = c_header.size() + 200;
            ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limit));
            testing::internal::CaptureStderr();
            // 302 bytes with the line end, but there is room for 200 after the header, so only
            // part of the record reaches the file.
            res.m_device->Write(std::wstring(300, L'x'));
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, savedHandler);
            // The limit is gone, so this write could succeed; the size checked below shows that
            // the device stays stopped.
            res.m_device->Write(L"after");
            const std::string report = testing::internal::GetCapturedStderr();

            // The exact comparison also shows that the second write adds no report of its own.
            EXPECT_EQ(report, "Logging will be stopped. Cannot write to log. File '" + res.m_fileName + "'\n");
            EXPECT_EQ(fs::file_size(res.m_fileName), c_header.size() + 200);
        }
    }
}
