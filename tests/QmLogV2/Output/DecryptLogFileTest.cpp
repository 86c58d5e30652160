/*
 * Checks that scrambled log files decode to the text that was logged, and that bad input or an
 * unusable output gives the right error. The fixture writes its input through the real log output
 * and returns the plain text to expect; hand-made bytes serve for broken headers. An empty string
 * from the decoder means success, other results are the error text. Above the decoder sit two
 * command entries, one for a file and one for a directory, which turn those results into printed
 * lines and exit codes.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QmLogV2/Output/DecryptLogFile.h"
#include "QmLogV2/Output/LogEncFileOutput.h"
#include "Support/LogTestRoot.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Text/StringConv.h"

namespace DecryptLogTest
{
    namespace
    {
        namespace fs = std::filesystem;
        using namespace QmLogV2;

        const std::string c_bom = "\xEF\xBB\xBF";
        // The length is given explicitly: these 8 bytes are the whole header and, alone, the
        // shortest input that decodes.
        const std::string c_header("LOGZ\x20\x10\xAB\x01", 8);

        // A file that cannot be opened reads as an empty string, so a test that must tell a
        // missing file from an empty one asks fs::exists as well.
        std::string ReadBytes(const fs::path& path)
        {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        void WriteBytes(const fs::path& path, const std::string& bytes)
        {
            std::ofstream(path, std::ios::binary) << bytes;
        }

        // The names in dir, sorted.
        std::vector<std::string> Names(const fs::path& dir)
        {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(dir))
                names.push_back(entry.path().filename().string());
            // directory_iterator has no fixed order; sorting lets tests compare the whole listing,
            // which also exposes leftover files.
            std::sort(names.begin(), names.end());
            return names;
        }

        std::string Decrypt(const fs::path& in, const fs::path& out)
        {
            return DecryptLogFile(boost::filesystem::path(in.string()), boost::filesystem::path(out.string()));
        }

        // Runs an entry; its standard output goes to out.
        int RunEntry(int (*entry)(const Utils::ArgStringList&), std::vector<std::string> args, std::string& out)
        {
            std::vector<char*> argv;
            // By reference: argv points into the strings of args, which live until the function
            // returns. Pointers into loop copies would dangle. No program name is put in front.
            for (std::string& a : args)
                argv.push_back(a.data());
            const Utils::ArgStringList list(static_cast<int>(argv.size()), argv.data());
            testing::internal::CaptureStdout();
            const int code = entry(list);
            out = testing::internal::GetCapturedStdout();
            return code;
        }

        class DecryptLogFileTest : public testing::Test
        {
        protected:
            // A scrambled file at path holding texts; the plain text that decodes from it.
            std::string WriteLog(const fs::path& path, const std::vector<std::wstring>& texts)
            {
                const LogFileOutputResult res = CreateLogEncFileOutput(m_dir.wstring(), m_log.Root());
                std::string plain = c_bom;
                for (const std::wstring& text : texts)
                {
                    res.m_device->Write(text);
                    plain += Utils::WstringToUtf8(text) + "\r\n";
                }
                // The output picks its own file name, so the file is renamed to the one the test
                // wants. The device in res is still held, and a POSIX rename does not disturb an
                // open file.
                fs::rename(res.m_fileName, path);
                return plain;
            }

            LogTestRoot m_log;
            ScopedTempDir m_temp;
            // Built from m_temp, so it must stay declared below it: members are initialised in
            // declaration order.
            const fs::path m_dir{m_temp.Path().string()};
        };

        TEST_F(DecryptLogFileTest, RecordsDecodeToMarkTextsAndLineEndsTwiceAlike)
        {
            const fs::path log = m_dir / "in.log";
            WriteLog(log, {L"A: record one", L"B: \u0437\u0430\u043F\u0438\u0441\u044C \u20AC \U0001F600"});
            // Spelled out in bytes instead of taken from WriteLog, so a fault in the shared
            // conversion cannot hide. The Cyrillic letters take 2 bytes each, the euro sign 3 and
            // the emoji 4.
            const std::string expected = c_bom + "A: record one\r\nB: \xD0\xB7\xD0\xB0\xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C "
                                                 "\xE2\x82\xAC \xF0\x9F\x98\x80\r\n";

            ASSERT_EQ(Decrypt(log, m_dir / "out1.txt"), "");
            ASSERT_EQ(Decrypt(log, m_dir / "out2.txt"), "");
            EXPECT_EQ(ReadBytes(m_dir / "out1.txt"), expected);
            EXPECT_EQ(ReadBytes(m_dir / "out2.txt"), expected);
        }

        TEST_F(DecryptLogFileTest, HeaderErrors)
        {
            struct Case
            {
                std::string bytes;
                std::string error;
                std::string output; // "-": no output file
            };
            // The rows follow the checks in turn: size, then the first four bytes, then the last
            // four. Seven bytes fail on size, LOGX fails on the header, and 02 in place of 01 as
            // the last byte fails on the version. A bare header is a valid empty log and decodes
            // to the mark alone.
            const Case cases[] = {
                {"", "Bad size", "-"},
                {c_header.substr(0, 7), "Bad size", "-"},
                {c_header, "", c_bom},
                {"LOGX" + c_header.substr(4), "Bad header", "-"},
                {"time|thread|path|tag|data\n", "Bad header", "-"},
                {"LOGZ" + std::string("\x20\x10\xAB\x02", 4), "Bad version", "-"},
                {"LOGZ" + std::string("\x01\xAB\x10\x20", 4), "Bad version", "-"},
            };
            int n = 0;
            for (const Case& c : cases)
            {
                const fs::path in = m_dir / ("in" + std::to_string(n));
                const fs::path out = m_dir / ("out" + std::to_string(n++));
                WriteBytes(in, c.bytes);
                EXPECT_EQ(Decrypt(in, out), c.error) << testing::PrintToString(c.bytes);
                EXPECT_EQ(fs::exists(out) ? ReadBytes(out) : "-", c.output) << testing::PrintToString(c.bytes);
            }
        }

        TEST_F(DecryptLogFileTest, FilesThatCannotBeOpened)
        {
            WriteBytes(m_dir / "in.log", c_header);
            EXPECT_EQ(Decrypt(m_dir / "missing.log", m_dir / "out"), "Can't open input file");
            EXPECT_EQ(Decrypt(m_dir / "in.log", m_dir / "missing" / "out"), "Can't open output file");
            EXPECT_EQ(Decrypt(m_dir, m_dir / "out"), "Error read block"); // a directory opens but cannot be read
        }

        // A write failure leaves the output as far as it was written, in
        // place of an earlier one, and no temporary file.
        TEST_F(DecryptLogFileTest, OutputThatCannotBeWrittenStaysAsFarAsItWasWritten)
        {
            const fs::path log = m_dir / "in.log";
            WriteLog(log, {L"text"});
            WriteBytes(m_dir / "earlier.txt", "earlier output");
            struct Case
            {
                rlim_t room;
                fs::path output;
                std::string error;
                std::string after;
            };
            // The limit on file size decides where writing stops. With 0 bytes even the mark
            // fails; with 3 the mark fits exactly and the text after it does not. The last row
            // shows the 14 old bytes gone, not kept behind the new 3.
            const Case cases[] = {
                {0, m_dir / "out.txt", "Can't write BOM to output file", ""},
                {c_bom.size(), m_dir / "out.txt", "Error write block", c_bom},
                {c_bom.size(), m_dir / "earlier.txt", "Error write block", c_bom},
            };
            for (const Case& c : cases)
            {
                rlimit saved{};
                ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
                // By default SIGXFSZ would end the process; ignored, it lets the write fail with
                // an error the decoder can report.
                const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
                rlimit limit = saved;
                // Only the soft limit drops; the hard one stays, so the saved limit can be
                // restored without privileges.
                limit.rlim_cur = c.room;
                ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limit));
                const std::string error = Decrypt(log, c.output);
                ::setrlimit(RLIMIT_FSIZE, &saved);
                std::signal(SIGXFSZ, savedHandler);
                EXPECT_EQ(error, c.error) << c.room;
                EXPECT_EQ(ReadBytes(c.output), c.after) << c.room;
            }
            EXPECT_EQ(Names(m_dir), (std::vector<std::string>{"earlier.txt", "in.log", "out.txt"}));
        }

        // What may stand under the output's name: a file is replaced, a link
        // is replaced (never followed), anything else is refused, and so is
        // the input itself under another name. The decoded file is private.
        TEST_F(DecryptLogFileTest, OutputNameIsReplacedNeverWrittenThrough)
        {
            const fs::path log = m_dir / "y.log";
            const std::string plain = WriteLog(log, {L"decoded"});
            const std::string scrambled = ReadBytes(log);
            WriteBytes(m_dir / "victim", "keep me");
            struct Case
            {
                const char* name;
                std::function<void(const fs::path&)> plant;
                std::string error;
            };
            // Replacing works on the name, so what a link points to stays untouched. A hard link
            // has a path of its own yet is the input file itself, so comparing paths would not
            // reveal it.
            const Case cases[] = {
                {"nothing", [](const fs::path&) {}, ""},
                {"old file", [](const fs::path& p) { WriteBytes(p, "old decode"); }, ""},
                {"link to a file", [&](const fs::path& p) { fs::create_symlink(m_dir / "victim", p); }, ""},
                {"link to the input", [&](const fs::path& p) { fs::create_symlink(log, p); }, ""},
                {"dangling link", [&](const fs::path& p) { fs::create_symlink(m_dir / "absent", p); }, ""},
                {"fifo", [](const fs::path& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600)); },
                 "Can't open output file"},
                {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Can't open output file"},
                {"hard link to the input", [&](const fs::path& p) { fs::create_hard_link(log, p); },
                 "Output file is the input file"},
            };
            for (const Case& c : cases)
            {
                SCOPED_TRACE(c.name);
                const fs::path out = m_dir / "y_dc.log";
                // Clears the last case's entry. A link is removed itself, not its target, so
                // victim and the input survive.
                fs::remove_all(out);
                c.plant(out);
                EXPECT_EQ(Decrypt(log, out), c.error);
                if (c.error.empty())
                {
                    struct stat st;
                    // lstat examines the name without following a link, so a link left in place
                    // would fail the S_ISREG check; stat would hide it.
                    ASSERT_EQ(0, ::lstat(out.c_str(), &st));
                    EXPECT_TRUE(S_ISREG(st.st_mode));
                    EXPECT_EQ(st.st_mode & 07777, 0600u);
                    EXPECT_EQ(ReadBytes(out), plain);
                }
                EXPECT_EQ(ReadBytes(log), scrambled);
                EXPECT_EQ(ReadBytes(m_dir / "victim"), "keep me");
                EXPECT_FALSE(fs::exists(m_dir / "absent"));
                // A refused entry stays where it was planted, so the list is the same in every
                // case and shows any temporary file left behind.
                EXPECT_EQ(Names(m_dir), (std::vector<std::string>{"victim", "y.log", "y_dc.log"}));
            }
            EXPECT_EQ(Decrypt(log, log), "Output file is the input file");
            EXPECT_EQ(ReadBytes(log), scrambled);
            EXPECT_EQ(Decrypt(log, "/dev/full"), "Can't open output file");
        }

        // A pipe hands the decoder its input in pieces, none as large as a block.
        TEST_F(DecryptLogFileTest, PipeFedInPiecesDecodesCompletely)
        {
            std::vector<std::wstring> texts;
            // i % 150 gives tails of 0 to 149 two-byte letters, so record lengths vary and
            // characters fall at changing offsets.
            for (int i = 0; i < 3000; ++i)
                texts.push_back(L"record " + std::to_wstring(i) + L" " + std::wstring(i % 150, L'\u0436'));
            const std::string plain = WriteLog(m_dir / "src.log", texts);
            const std::string scrambled = ReadBytes(m_dir / "src.log");
            ASSERT_GT(scrambled.size(), 3u * 0x20000);
            const fs::path fifo = m_dir / "fifo.log";
            ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));

            // Opening a fifo waits for the other end and a full pipe blocks the writer, so feeding
            // and decoding need separate threads.
            std::thread feeder([&]() {
                // A decoder that gives up early must not kill the process.
                sigset_t pipeSignal;
                sigemptyset(&pipeSignal);
                sigaddset(&pipeSignal, SIGPIPE);
                // The mask applies to this thread, which is the one a failed pipe write signals;
                // write then returns an error and the loop ends.
                pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); // waits for the decoder
                // The header split in two, then pieces of growing odd sizes.
                std::size_t pos = 0;
                // Sizes run 3, 10, 31, 94 and so on: the first piece ends inside the 8-byte
                // header, the second completes it and carries 5 bytes more.
                for (std::size_t piece = 3; pos < scrambled.size() && fd >= 0; piece = piece * 3 + 1)
                {
                    const std::size_t size = std::min(piece, scrambled.size() - pos);
                    if (::write(fd, scrambled.data() + pos, size) != static_cast<ssize_t>(size))
                        break;
                    pos += size;
                }
                if (fd >= 0)
                    ::close(fd);
            });
            const std::string error = Decrypt(fifo, m_dir / "out.txt");
            // The thread uses locals by reference and must be joined before they go; destroying a
            // joinable thread would end the process.
            feeder.join();

            EXPECT_EQ(error, "");
            const std::string decoded = ReadBytes(m_dir / "out.txt");
            EXPECT_EQ(decoded.size(), plain.size());
            // Compared as a bool so that a mismatch does not print both large texts; the size
            // check above gives the useful number.
            EXPECT_TRUE(decoded == plain);
        }

        TEST_F(DecryptLogFileTest, LogDecrWritesTheOutputBesideTheInput)
        {
            const fs::path log = m_dir / "log_240317_090507_pid42.log";
            const std::string plain = WriteLog(log, {L"one", L"two"});
            std::string out;

            EXPECT_EQ(RunEntry(&LogDecr, {log.string()}, out), 0);
            const fs::path decoded = m_dir / "log_240317_090507_pid42_dc.log";
            EXPECT_EQ(out, "File saved as " + decoded.string() + "\n");
            EXPECT_EQ(ReadBytes(decoded), plain);
        }

        TEST_F(DecryptLogFileTest, EntriesFailWithAnExitCode)
        {
            WriteBytes(m_dir / "plain.log", "not scrambled\n");
            struct Case
            {
                int (*entry)(const Utils::ArgStringList&);
                std::vector<std::string> args;
                // -1 stands for a wrong number of arguments, 1 for work that failed.
                int code;
                std::string out;
            };
            // Two arguments are refused by count alone, so a.log and b.log need not exist. The
            // directory row that ends in Bad header runs on m_dir, whose single log is plain.log.
            const Case cases[] = {
                {&LogDecr, {}, -1, "Please, pass encrypted log name as first arg!\n"},
                {&LogDecr, {"a.log", "b.log"}, -1, "Please, pass encrypted log name as first arg!\n"},
                {&LogDecr, {(m_dir / "plain.log").string()}, 1, "Error: Bad header\n"},
                {&LogDecr, {(m_dir / "missing.log").string()}, 1, "Error: Can't open input file\n"},
                {&LogDecrPath, {}, -1, "Please, pass path with encrypted logs as first arg!\n"},
                {&LogDecrPath, {"a", "b"}, -1, "Please, pass path with encrypted logs as first arg!\n"},
                {&LogDecrPath, {m_dir.string()}, 1, "Error: Bad header\n"},
                {&LogDecrPath, {(m_dir / "missing").string()}, 1, "Error: Can't open directory\n"},
            };
            for (const Case& c : cases)
            {
                std::string out;
                EXPECT_EQ(RunEntry(c.entry, c.args, out), c.code) << testing::PrintToString(c.args);
                EXPECT_EQ(out, c.out) << testing::PrintToString(c.args);
            }
            EXPECT_FALSE(fs::exists(m_dir / "plain_dc.log"));
        }

        // Its own outputs are no input: a second run decodes the same files again.
        TEST_F(DecryptLogFileTest, LogDecrPathDecodesEveryLogButItsOutputs)
        {
            const std::string plainA = WriteLog(m_dir / "log_a.log", {L"first"});
            const std::string plainB = WriteLog(m_dir / "log_b.log", {L"second", L"third"});
            WriteBytes(m_dir / "notes.txt", "not a log");
            fs::create_directory(m_dir / "sub.log");
            // Compared whole, so the files must be reported in name order, however the directory
            // lists them.
            const std::string expected = "File log_a.log saved as " + (m_dir / "log_a_dc.log").string() + "\n" +
                                         "File log_b.log saved as " + (m_dir / "log_b_dc.log").string() + "\n";

            // The second run starts with the _dc files present: they are replaced, not decoded to
            // _dc_dc.
            for (int run = 0; run < 2; ++run)
            {
                std::string out;
                EXPECT_EQ(RunEntry(&LogDecrPath, {m_dir.string()}, out), 0) << run;
                EXPECT_EQ(out, expected) << run;
                EXPECT_EQ(ReadBytes(m_dir / "log_a_dc.log"), plainA);
                EXPECT_EQ(ReadBytes(m_dir / "log_b_dc.log"), plainB);
            }
            EXPECT_FALSE(fs::exists(m_dir / "log_a_dc_dc.log"));
            EXPECT_FALSE(fs::exists(m_dir / "notes_dc.log"));
        }
    }
}
