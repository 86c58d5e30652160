/*
 * Checks a text file writer against real files by comparing the exact bytes left on disk. A
 * typical test builds a path in the fixture's temporary directory, keeps the writer in an inner
 * block so that its destruction closes the file, and only then reads the bytes back. Two ways of
 * opening are covered: one with an append flag, and an owner-only one that refuses links, FIFOs
 * and other users' files. Failures to open are seen as exceptions whose text is compared in full,
 * while failures to write are seen in the boolean result of a later call.
 */
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include <QString>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Support/ScopedTempDir.h"
#include "Utils/Files/FileString.h"
#include "Utils/Files/TextFileWriter.h"

namespace
{
    namespace fs = std::filesystem;
    using Utils::TextFileWriter;

    // The UTF-8 byte order mark. With the UTF-8 codec the tests expect it once at the start of a
    // new file and not in a file that already existed.
    const std::string c_bom = "\xEF\xBB\xBF";

    std::string ReadAll(const fs::path& path)
    {
        return Utils::StringWithContentsOfFile(path.string());
    }

    // ASSERT_TRUE needs a void function and leaves only this helper, so after a failure the
    // calling test runs on with the failure recorded.
    void WriteAll(const fs::path& path, const std::string& bytes)
    {
        ASSERT_TRUE(Utils::StringToFile(path.string(), bytes)) << path;
    }

    QString Q(const fs::path& path)
    {
        return QString::fromStdString(path.string());
    }

    class TextFileWriterTest : public testing::Test
    {
    protected:
        // The exception's message, or a note that nothing was thrown.
        template <class TMake>
        static std::wstring ErrorOf(TMake make)
        {
            // Exceptions of other types are not caught here and fail the test on their own. The
            // fallback text equals no expected message, so a missing throw shows up as a plain
            // mismatch.
            try
            {
                make();
            }
            catch (const TextFileWriter::Error& e)
            {
                return e.Message();
            }
            return L"<no TextFileWriter::Error>";
        }

        ScopedTempDir m_tmp;
        // Members are initialised in the order of declaration: this one reads m_tmp and m_file
        // reads this one, so the three must stay in this order.
        const fs::path m_dir{m_tmp.Path().string()};
        const fs::path m_file{m_dir / "out.txt"};
    };

    TEST_F(TextFileWriterTest, NewFileGetsAMarkAndAppendingAddsNone)
    {
        {
            // The flags are, in order, append, flush after each write, and time prefix, followed
            // by the codec name. The next tests change them one at a time.
            TextFileWriter writer(Q(m_file), true, true, false, "UTF-8");
            EXPECT_TRUE(writer.Write(QString::fromStdWString(L"caf\u00e9"), true));
            EXPECT_TRUE(writer.Write("x", false));
        }
        {
            TextFileWriter writer(Q(m_file), true, true, false, "UTF-8");
            EXPECT_TRUE(writer.Write("b", true));
        }
        // The first writer leaves the mark, "café" with a line end (U+00E9 becomes C3 A9) and a
        // bare "x". The second finds an existing file, so its "b" joins the open line as "xb" with
        // no second mark.
        EXPECT_EQ(ReadAll(m_file), c_bom + "caf\xC3\xA9\nxb\n");
    }

    TEST_F(TextFileWriterTest, OverwritingTruncatesAnExistingFileWithoutAMark)
    {
        WriteAll(m_file, "old content\n");
        {
            TextFileWriter writer(Q(m_file), false, true, false, "UTF-8");
            writer.Write("new", true);
        }
        // The file existed before it was opened, so it gets no mark even though truncation empties
        // it: 12 old bytes become the 4 bytes of "new\n".
        EXPECT_EQ(ReadAll(m_file), "new\n");
    }

    TEST_F(TextFileWriterTest, CodecEncodesTheText)
    {
        {
            TextFileWriter writer(Q(m_file), true, true, false, "Windows-1251");
            writer.Write(QString::fromStdWString(L"\u0416"), false);
        }
        // U+0416 is the single byte C6 in Windows-1251. The file is new, yet no mark is expected
        // with this codec.
        EXPECT_EQ(ReadAll(m_file), "\xC6");
    }

    TEST_F(TextFileWriterTest, TimePrefixPrecedesEachWrite)
    {
        {
            TextFileWriter writer(Q(m_file), true, true, true, "UTF-8");
            writer.Write("one", true);
            writer.Write("two", true);
        }
        const std::string text = ReadAll(m_file);
        // Accepts a prefix such as "5.03 14:07:09: ". Because regex_match has to cover the whole
        // text, the file must hold one mark and exactly two stamped lines.
        const std::string stamp = "\\d{1,2}\\.\\d\\d \\d\\d:\\d\\d:\\d\\d: ";
        EXPECT_TRUE(std::regex_match(text, std::regex(c_bom + stamp + "one\n" + stamp + "two\n")))
            << text;
    }

    TEST_F(TextFileWriterTest, WithoutAutoFlushTextWaitsForTheClose)
    {
        {
            TextFileWriter writer(Q(m_file), true, false, false, "UTF-8");
            writer.Write("held", true);
            // The size is zero, so even the mark is still held back. The file itself must already
            // exist, or file_size would throw.
            EXPECT_EQ(fs::file_size(m_file), 0u);
        }
        EXPECT_EQ(ReadAll(m_file), c_bom + "held\n");
    }

    TEST_F(TextFileWriterTest, FailedFlushShowsInTheNextResult)
    {
        // On Linux this device can be opened, but writes to it fail as if the disk were full,
        // which gives a flush error without filling a real disk.
        if (!fs::exists("/dev/full"))
            GTEST_SKIP() << "no /dev/full";
        TextFileWriter writer("/dev/full", true, true, false, "UTF-8");
        // This result is not asserted; what the test requires is that the failure is visible in
        // the call after it.
        writer.Write("lost", true);
        EXPECT_FALSE(writer.Write("lost too", true));
    }

    // Encoded bytes and texts, alone or mixed, give the same file: one mark
    // before the first text, everything in call order.
    TEST_F(TextFileWriterTest, Utf8BytesAndTextsGiveTheSameFile)
    {
        const std::string word = "caf\xC3\xA9";
        // The first empty put has no line end and adds no text; the second adds only the line end
        // after the mark. Then come one whole line and two words joined on the last line.
        const std::string expected = c_bom + "\n" + word + "\n" + word + word + "\n";
        for (const bool autoFlush : {true, false})
        {
            for (int mix = 0; mix < 4; ++mix)
            {
                // Each combination gets its own name, such as "mix0a" or "mix3b". The writers
                // append, so a shared name would pile the rounds up in one file.
                const fs::path file = m_dir / ("mix" + std::to_string(mix) + (autoFlush ? "a" : "b"));
                {
                    TextFileWriter writer(Q(file), true, autoFlush, false, "UTF-8");
                    int n = 0;
                    auto put = [&](const std::string& text, bool newLine) {
                        // Bit 0 of mix picks the form for the even calls and bit 1 for the odd
                        // ones. Mix 0 is all texts, 3 is all bytes, and 1 sends calls 0, 2 and 4
                        // as bytes and calls 1 and 3 as texts.
                        const bool bytes = ((mix >> (n++ % 2)) & 1) != 0;
                        return bytes ? writer.WriteUtf8(text.data(), text.size(), newLine)
                                     : writer.Write(QString::fromStdString(text), newLine);
                    };
                    EXPECT_TRUE(put("", false));
                    EXPECT_TRUE(put("", true));
                    EXPECT_TRUE(put(word, true));
                    EXPECT_TRUE(put(word, false));
                    EXPECT_TRUE(put(word, true));
                }
                EXPECT_EQ(ReadAll(file), expected) << "mix " << mix << " autoFlush " << autoFlush;
            }
        }
    }

    TEST_F(TextFileWriterTest, FailedFlushOfBytesShowsInTheNextResult)
    {
        if (!fs::exists("/dev/full"))
            GTEST_SKIP() << "no /dev/full";
        TextFileWriter writer("/dev/full", true, true, false, "UTF-8");
        writer.WriteUtf8("lost", 4, true);
        EXPECT_FALSE(writer.WriteUtf8("lost too", 8, true));
        // The failure has to show in the text form too, although it began with bytes.
        EXPECT_FALSE(writer.Write("lost as text", true));
    }

    TEST_F(TextFileWriterTest, OpeningFailuresThrowWithThePathOrCodec)
    {
        const fs::path missing = m_dir / "no-such-dir" / "f.txt";
        EXPECT_EQ(ErrorOf([&] { TextFileWriter(Q(missing), true, true, false, "UTF-8"); }),
                  L"Can't open file " + missing.wstring());
        // This path can be opened, as its directory exists, so the codec name is the only thing
        // left to fail.
        EXPECT_EQ(ErrorOf([&] { TextFileWriter(Q(m_file), true, true, false, "NoSuchCodec-42"); }),
                  L"Bad codec NoSuchCodec-42");
        EXPECT_EQ(ErrorOf([&] { TextFileWriter(Q(missing), TextFileWriter::OwnerOnly(), true, false, "UTF-8"); }),
                  L"Can't open file " + missing.wstring());
    }

    TEST_F(TextFileWriterTest, EmptyNameFailsWithoutAWordOnStderr)
    {
        testing::internal::CaptureStderr();
        // ErrorOf takes in the exception, so the capture started above is ended before anything is
        // compared. With an empty name the message stops after its trailing blank.
        const std::wstring error = ErrorOf([&] { TextFileWriter(QString(), false, true, false, "UTF-8"); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(error, L"Can't open file ");
    }

    // The owner-only form guards files in a directory every user can write to.
    class OwnerOnlyWriterTest : public TextFileWriterTest
    {
    protected:
        // Opens in the plain owner-only mode, not create-new. A successful open returns ErrorOf's
        // fallback text and so fails the caller's comparison.
        std::wstring OpenError()
        {
            return ErrorOf([&] { TextFileWriter(Q(m_file), TextFileWriter::OwnerOnly(), true, false, "UTF-8"); });
        }
    };

    TEST_F(OwnerOnlyWriterTest, NewFileIsPrivateWhateverTheUmask)
    {
        // With a zero umask the mode asked for at creation reaches the file unmasked, so a file
        // created as 0666 would show. The umask belongs to the whole process and is put back
        // before the checks.
        const mode_t saved = ::umask(0);
        {
            TextFileWriter writer(Q(m_file), TextFileWriter::OwnerOnly(), true, false, "UTF-8");
            writer.Write("a", true);
        }
        ::umask(saved);
        struct stat st;
        ASSERT_EQ(0, ::stat(m_file.c_str(), &st));
        // The mask 07777 takes in the set-user, set-group and sticky bits as well, so none of them
        // may be set.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadAll(m_file), c_bom + "a\n");
    }

    TEST_F(OwnerOnlyWriterTest, OwnFileIsAppendedWithoutAMark)
    {
        WriteAll(m_file, "old\n");
        {
            TextFileWriter writer(Q(m_file), TextFileWriter::OwnerOnly(), true, false, "UTF-8");
            writer.Write("new", true);
        }
        EXPECT_EQ(ReadAll(m_file), "old\nnew\n");
    }

    TEST_F(OwnerOnlyWriterTest, SymbolicLinkIsNotFollowed)
    {
        const fs::path victim = m_dir / "victim";
        WriteAll(victim, "keep");
        fs::create_symlink(victim, m_file);
        EXPECT_EQ(OpenError(), L"Can't open file " + m_file.wstring());
        EXPECT_EQ(ReadAll(victim), "keep");

        // A dangling link must not create its target either.
        const fs::path absent = m_dir / "absent";
        // This removes the link itself; the victim file stays.
        fs::remove(m_file);
        fs::create_symlink(absent, m_file);
        EXPECT_EQ(OpenError(), L"Can't open file " + m_file.wstring());
        EXPECT_FALSE(fs::exists(absent));
        // is_symlink looks at the entry without following it, so the refused link must still be in
        // place.
        EXPECT_TRUE(fs::is_symlink(m_file));
    }

    TEST_F(OwnerOnlyWriterTest, FifoInPlaceIsRefusedWithoutBlocking)
    {
        // Opening a FIFO for writing normally waits for a reader. There is none here, so a
        // blocking open would hang the test instead of failing it.
        ASSERT_EQ(0, ::mkfifo(m_file.c_str(), 0600));
        EXPECT_EQ(OpenError(), L"Can't open file " + m_file.wstring());
    }

    // Create-new mode: the name must not exist in any form, so a planted
    // entry can neither receive the text nor be emptied; the caller moves on.
    TEST_F(OwnerOnlyWriterTest, CreateNewMakesAPrivateFileAndRefusesEveryTakenName)
    {
        const TextFileWriter::OwnerOnly createNew{true};
        const mode_t saved = ::umask(0);
        {
            TextFileWriter writer(Q(m_file), createNew, true, false, "UTF-8");
            writer.Write("a", true);
        }
        ::umask(saved);
        struct stat st;
        ASSERT_EQ(0, ::stat(m_file.c_str(), &st));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadAll(m_file), c_bom + "a\n");

        const fs::path target = m_dir / "target";
        fs::create_symlink(m_dir / "absent", m_dir / "dangling");
        WriteAll(target, "keep");
        fs::create_symlink(target, m_dir / "link");
        fs::create_directory(m_dir / "dir");
        // The four names are a regular file, a link to a file, a link to nothing and a directory.
        // Each must give NameTaken; another exception would escape the loop and fail the test.
        for (const fs::path& taken : {m_file, m_dir / "link", m_dir / "dangling", m_dir / "dir"})
        {
            bool nameTaken = false;
            try
            {
                TextFileWriter writer(Q(taken), createNew, true, false, "UTF-8");
            }
            catch (const TextFileWriter::NameTaken& e)
            {
                nameTaken = true;
                EXPECT_EQ(e.Message(), L"Can't open file " + taken.wstring());
            }
            EXPECT_TRUE(nameTaken) << taken;
        }
        EXPECT_EQ(ReadAll(m_file), c_bom + "a\n");
        EXPECT_EQ(ReadAll(target), "keep");
        EXPECT_FALSE(fs::exists(m_dir / "absent"));

        // Other failures are no clash: the caller must not try further names.
        const fs::path missing = m_dir / "no-such-dir" / "f.txt";
        bool nameTaken = false;
        // The inner handler only sets the flag for NameTaken. Any other Error passes on to
        // ErrorOf, which returns its message for the comparison below.
        const std::wstring error = ErrorOf([&] {
            try
            {
                TextFileWriter(Q(missing), createNew, true, false, "UTF-8");
            }
            catch (const TextFileWriter::NameTaken&)
            {
                nameTaken = true;
            }
        });
        EXPECT_FALSE(nameTaken);
        EXPECT_EQ(error, L"Can't open file " + missing.wstring());
    }

    TEST_F(OwnerOnlyWriterTest, AnotherUsersFileIsRefused)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give a file to another user";
        WriteAll(m_file, "theirs");
        ASSERT_EQ(0, ::chown(m_file.c_str(), 65534, 65534));
        // Root may open the file whatever its permission bits say, so the refusal has to come from
        // a check of the owner.
        EXPECT_EQ(OpenError(), L"Can't open file " + m_file.wstring());
        EXPECT_EQ(ReadAll(m_file), "theirs");
    }
}
