/*
 * Checks how Utils::IStoragable saves to and loads from files, through a small implementation that
 * passes the whole text of the stream. SaveToFile and LoadFromFile deal with the path, the opening
 * and the codec, while the virtual Save and Load just see a text stream. The tests compare raw
 * bytes on disk with the text in memory, and the messages of IoError with the path and reason they
 * must carry. Each fixture test works in a temporary directory of its own.
 */
#include <string>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QTextStream>
#include <gtest/gtest.h>

#include "Utils/Formats/Storagable.h"

namespace
{
    // Keeps the whole text of a stream and the codec the stream was given.
    class TextProbe : public Utils::IStoragable
    {
    public:
        void Save(QTextStream& stream) const override { stream << m_text; }
        void Load(QTextStream& stream) override
        {
            // Read while the stream is still open, since the codec belongs to the stream and not
            // to the object being loaded.
            m_codec = stream.codec()->name().toStdString();
            m_text = stream.readAll();
        }

        QString m_text;
        std::string m_codec;
    };

    class StoragableTest : public testing::Test
    {
    protected:
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // unusable directory.
        void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

        QString PathOf(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

        static QByteArray ReadBytes(const QString& path)
        {
            QFile file(path);
            // EXPECT, because ASSERT macros need a function returning void; if opening fails the
            // test is marked failed and the result is empty.
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            return file.readAll();
        }

        static void WriteBytes(const QString& path, const QByteArray& bytes)
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // A fatal failure leaves this helper and not the calling test. The file is flushed and
            // closed when the local QFile is destroyed, so the bytes are on disk once the helper
            // returns.
            ASSERT_EQ(file.write(bytes), bytes.size());
        }

        // The message of the IoError that fn throws; empty when it throws none.
        template <class TFn>
        static std::wstring IoErrorOf(TFn fn)
        {
            try
            {
                // Other exception types are not caught here and fail the test that made the call.
                fn();
            }
            catch (const Utils::IStoragable::IoError& e)
            {
                EXPECT_TRUE(e.Payload().empty());
                return e.Message();
            }
            return std::wstring();
        }

        // Removes the directory with its contents when the fixture is destroyed, so the tests need
        // no clean-up.
        QTemporaryDir m_dir;
    };

    TEST_F(StoragableTest, SavesAndLoadsThroughTheNamedCodec)
    {
        const QString path = PathOf("cp1251.txt");
        TextProbe out;
        // Three letters of two UTF-8 bytes each; in the single-byte codec they must come out as
        // three bytes, followed by the unchanged " 1\n".
        out.m_text = QString::fromUtf8("\xd0\x9f\xd1\x80\xd0\xb8 1\n");
        out.SaveToFile(path, "Windows-1251");
        EXPECT_EQ(ReadBytes(path), QByteArray("\xcf\xf0\xe8 1\n"));

        TextProbe in;
        in.LoadFromFile(path, "Windows-1251");
        // Qt reports its own spelling of the codec name, hence the lower case although
        // "Windows-1251" was passed in.
        EXPECT_EQ(in.m_codec, "windows-1251");
        EXPECT_EQ(in.m_text, out.m_text);
    }

    TEST_F(StoragableTest, SaveTruncatesALongerFile)
    {
        const QString path = PathOf("old.txt");
        // Longer than the new text on purpose: if the file were overwritten without being cut, it
        // would read "newuch longer old content".
        WriteBytes(path, QByteArray("a much longer old content\n"));
        TextProbe out;
        out.m_text = QStringLiteral("new");
        out.SaveToFile(path, "UTF-8");
        EXPECT_EQ(ReadBytes(path), QByteArray("new"));
    }

    TEST_F(StoragableTest, FileErrorsThrowIoErrorWithPathAndReason)
    {
        TextProbe probe;
        const QString dir = m_dir.path();
        const QString missing = PathOf("missing.txt");
        const QString inMissingDir = PathOf("no/such/dir.txt");

        // Loading gives a directory and a missing path the same message, as neither is a regular
        // file.
        EXPECT_EQ(IoErrorOf([&] { probe.LoadFromFile(dir, "UTF-8"); }), dir.toStdWString() + L" - isn`t a file");
        EXPECT_EQ(IoErrorOf([&] { probe.LoadFromFile(missing, "UTF-8"); }),
                  missing.toStdWString() + L" - isn`t a file");
        // A resource path skips the regular-file check and fails at opening.
        EXPECT_EQ(IoErrorOf([&] { probe.LoadFromFile(QStringLiteral(":/no/such"), "UTF-8"); }),
                  L":/no/such - can`t open");
        // Saving does not create missing parent directories; it fails at opening.
        EXPECT_EQ(IoErrorOf([&] { probe.SaveToFile(inMissingDir, "UTF-8"); }),
                  inMissingDir.toStdWString() + L" - can`t open");
        // The same directory that loading refuses as not a file is refused here when it is opened.
        EXPECT_EQ(IoErrorOf([&] { probe.SaveToFile(dir, "UTF-8"); }), dir.toStdWString() + L" - can`t open");
        // A device opens for writing but has no length to cut.
        EXPECT_EQ(IoErrorOf([&] { probe.SaveToFile(QStringLiteral("/dev/null"), "UTF-8"); }),
                  L"/dev/null - can`t resize");
    }

    TEST(StoragableFileErrMsgTest, JoinsPathAndTextAsUtf8)
    {
        EXPECT_EQ(Utils::IStoragable::FileErrMsg(QString::fromUtf8("/tmp/\xd0\x9f.txt"), QStringLiteral("can`t open")),
                  "/tmp/\xd0\x9f.txt - can`t open");
    }
}
