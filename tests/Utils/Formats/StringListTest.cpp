/*
 * Checks how Utils::StringList cuts text into lines, decodes it through a named codec and writes
 * it back. Lines come in either from a byte buffer given to the constructor or from a text stream
 * through Load, and the two differ at the end of the text: the constructor keeps an empty last
 * line after a final line break, while a list that was saved and loaded again has no extra line.
 * Save ends each line with LF. A codec name that is null or unknown ends the process.
 */
#include <csignal>
#include <string>

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Formats/StringList.h"

namespace
{
    // LF ends a line and takes one CR directly before it along; any other CR stays in the text, so
    // "\r\r\n" gives "\r" and "". What follows the last break is a line even when empty, yet empty
    // input gives no lines at all.
    TEST(StringListTest, BytesAreCutAtLfAndCrLf)
    {
        const struct
        {
            std::string bytes;
            QStringList expected;
        } cases[] = {
            {"", {}},
            {"a", {"a"}},
            {"a\r\n", {"a", ""}},
            {"a\r\nb\n", {"a", "b", ""}},
            {"a\rb", {"a\rb"}},
            {"a\r", {"a\r"}},
            {"\n", {"", ""}},
            {"\r\n\r\n", {"", "", ""}},
            {"\r\r\n", {"\r", ""}},
            {"x\n\ny", {"x", "", "y"}},
            {"\xd0\x9f\n", {QString::fromUtf8("\xd0\x9f"), ""}},
        };
        for (const auto& c : cases)
        {
            const Utils::StringList list(c.bytes.data(), static_cast<int>(c.bytes.size()), "UTF-8");
            // The cast selects the comparison and printing of QStringList; PrintToString shows the
            // control characters of the failing row as escapes.
            EXPECT_EQ(static_cast<const QStringList&>(list), c.expected) << testing::PrintToString(c.bytes);
        }
    }

    TEST(StringListTest, BytesAreDecodedWithTheNamedCodec)
    {
        // Six bytes: three letters, CR, LF and "!". The break is found and the letters are decoded
        // in one pass over the same buffer.
        const Utils::StringList list("\xcf\xf0\xe8\r\n!", 6, "Windows-1251");
        EXPECT_EQ(static_cast<const QStringList&>(list), QStringList({QString::fromUtf8("\xd0\x9f\xd1\x80\xd0\xb8"), "!"}));
    }

    TEST(StringListTest, NonPositiveByteCountGivesNoLines)
    {
        EXPECT_TRUE(Utils::StringList("a\nb", 0, "UTF-8").isEmpty());
        // A negative count does not mean "up to the terminating null", as it does in several Qt
        // functions.
        EXPECT_TRUE(Utils::StringList("a\nb", -1, "UTF-8").isEmpty());
    }

    TEST(StringListDeathTest, NullOrUnknownCodecIsFatal)
    {
        // The exit happens in a child process, so the test program survives it. Each case expects
        // the text of its own condition, which tells the null name from the failed lookup.
        EXPECT_EXIT(Utils::StringList("a", 1, nullptr), testing::KilledBySignal(SIGTERM), FatalText("pCodecName != 0"));
        EXPECT_EXIT(Utils::StringList("a", 1, "no-such-codec"), testing::KilledBySignal(SIGTERM), FatalText("pC != 0"));
    }

    TEST(StringListTest, LoadReplacesTheLinesAndKeepsEmptyOnes)
    {
        QByteArray bytes("x\n\ny");
        QTextStream stream(&bytes, QIODevice::ReadOnly);
        Utils::StringList list;
        // Must be gone after Load, which would otherwise append to it.
        list << "old";
        list.Load(stream);
        EXPECT_EQ(static_cast<const QStringList&>(list), QStringList({"x", "", "y"}));
    }

    TEST(StringListTest, SaveEndsEveryLineWithLf)
    {
        Utils::StringList list;
        list << "a" << "" << "b";
        QByteArray bytes;
        {
            // QTextStream buffers its output; the inner scope destroys it, and so flushes it,
            // before the bytes are compared.
            QTextStream stream(&bytes, QIODevice::WriteOnly);
            list.Save(stream);
        }
        EXPECT_EQ(bytes, QByteArray("a\n\nb\n"));
    }

    TEST(StringListTest, FileRoundTripKeepsTheLines)
    {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("lines.txt"));
        Utils::StringList out;
        out << QString::fromUtf8("\xd0\x9f\xd1\x80\xd0\xb8") << "" << "key = value";
        out.SaveToFile(path, "Windows-1251");

        Utils::StringList in;
        in.LoadFromFile(path, "Windows-1251");
        // The saved text ends with LF, and loading must not turn that into a fourth, empty line.
        EXPECT_EQ(static_cast<const QStringList&>(in), static_cast<const QStringList&>(out));
    }
}
