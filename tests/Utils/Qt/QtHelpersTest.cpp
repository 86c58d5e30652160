/*
 * Tests helpers around Qt types: conversions between QString and standard strings, loading a file,
 * formatting numbers and listing an object's children. The conversions are checked with tables of
 * exact bytes or code units, including malformed input. Number formatting is tried at the limits
 * where a group or prefix changes. Calls with no valid answer must end the process.
 */
#include <climits>
#include <initializer_list>
#include <csignal>
#include <sstream>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/CommaLocale.h"
#include "Support/FatalText.h"
#include "Utils/Qt/QtHelpers.h"

namespace
{
    // Builds the text from single UTF-16 units, which allows lone surrogates and keeps the tests
    // independent of the source file's encoding.
    QString FromUtf16(std::initializer_list<char16_t> units)
    {
        QString res;
        for (char16_t u : units)
            res.append(QChar(u));
        return res;
    }

    TEST(QtHelpersTest, QStringToWindows1251AndDosCyrillic)
    {
        struct Case
        {
            QString text;
            std::string plain;
            std::string dos;
        };
        // In the DOS form the letters move down from their Windows-1251 bytes by one of two
        // offsets: 0xEF becomes 0xAF, 0x40 lower, but its neighbour 0xF0 becomes 0xE0, 0x10 lower.
        // Bytes outside those ranges stay the same.
        const Case cases[] = {
            {FromUtf16({0x0410, 0x0411, 0x0412}), "\xC0\xC1\xC2", "\x80\x81\x82"}, // А Б В
            {FromUtf16({0x043F, 0x0440, 0x044F}), "\xEF\xF0\xFF", "\xAF\xE0\xEF"}, // п р я: both ranges' edges
            {FromUtf16({0x0401}), "\xA8", "\xA8"},                                 // Ё lies outside both ranges
            {QStringLiteral("Latin 123"), "Latin 123", "Latin 123"},
            {QString(), "", ""},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.plain, Utils::QStringToString(c.text, false));
            EXPECT_EQ(c.dos, Utils::QStringToString(c.text, true));
        }

        std::ostringstream out;
        // Streaming uses the plain form: the expected byte is 0xC0, not the DOS 0x80.
        out << FromUtf16({0x0410, u'b'});
        // The literal is split because "\xC0b" would be read as one hex escape, b being a hex
        // digit.
        EXPECT_EQ(std::string("\xC0") + "b", out.str());
    }

    // A pair is joined as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00). For 0xD83D, 0xDE00
    // that is 0x10000 + 0xF400 + 0x200 = 0x1F600, which needs a wchar_t wider than 16 bits. Of two
    // highs before one low, the first is replaced and the second still pairs.
    TEST(QtHelpersTest, QStringToWStringCombinesPairsAndReplacesLoneSurrogates)
    {
        const wchar_t c_bad = 0xFFFD;
        const struct
        {
            const char* what;
            QString text;
            std::wstring expected;
        } cases[] = {
            {"empty", QString(), L""},
            {"BMP", FromUtf16({u'a', 0x00E9, 0x0416, 0xE000, 0xFFFF}), {L'a', 0x00E9, 0x0416, 0xE000, 0xFFFF}},
            {"pair", FromUtf16({u'a', 0xD83D, 0xDE00, u'b'}), {L'a', 0x1F600, L'b'}},
            {"lowest pair", FromUtf16({0xD800, 0xDC00}), {0x10000}},
            {"highest pair", FromUtf16({0xDBFF, 0xDFFF}), {0x10FFFF}},
            {"two pairs", FromUtf16({0xD83D, 0xDE00, 0xD83D, 0xDE01}), {0x1F600, 0x1F601}},
            {"lone high", FromUtf16({u'a', 0xD83D, u'b'}), {L'a', c_bad, L'b'}},
            {"lone low", FromUtf16({u'a', 0xDE00, u'b'}), {L'a', c_bad, L'b'}},
            {"high at end", FromUtf16({u'a', 0xD83D}), {L'a', c_bad}},
            {"low at start", FromUtf16({0xDE00}), {c_bad}},
            {"reversed pair", FromUtf16({0xDE00, 0xD83D}), {c_bad, c_bad}},
            {"two highs, one low", FromUtf16({0xD83D, 0xD83D, 0xDE00}), {c_bad, 0x1F600}},
            {"high before non-surrogate", FromUtf16({0xDBFF, 0xE000}), {c_bad, 0xE000}},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.expected, Utils::QStringToWString(c.text)) << c.what;
    }

    TEST(QtHelpersTest, StringToQStringDecodesUtf8)
    {
        EXPECT_EQ(FromUtf16({0x0410, u'z'}), Utils::StringToQString("\xD0\x90z"));
        // Four UTF-8 bytes become two UTF-16 units, the same surrogate pair as in the test above.
        EXPECT_EQ(FromUtf16({u'a', 0xD83D, 0xDE00}), Utils::StringToQString("a\xF0\x9F\x98\x80"));
        EXPECT_EQ(QString(), Utils::StringToQString(""));
    }

    TEST(QtHelpersTest, LoadFileReadsAllOrLeavesDataAlone)
    {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath("data.bin");
        // The explicit length of 17 keeps the part after the zero byte; without it the content
        // would end after 12 bytes.
        const QByteArray content("line1\r\nline2\0tail", 17);
        {
            // The inner scope closes the file, so its buffered bytes are on disk before it is
            // loaded.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(content.size(), file.write(content));
        }

        QByteArray data("old");
        EXPECT_TRUE(Utils::QtLoadFile(path, data));
        EXPECT_EQ(content, data); // binary and whole

        // Restored so that the failed load can be seen to leave the caller's data untouched.
        data = "old";
        EXPECT_FALSE(Utils::QtLoadFile(dir.filePath("missing"), data));
        EXPECT_EQ(QByteArray("old"), data);
    }

    // Groups are counted from the right and the minus sign is not a digit, so -123 gets no
    // separator. The last row needs a 64-bit long.
    TEST(QtHelpersTest, NumberFormatGroupsDigitsByThree)
    {
        const std::pair<long, const char*> cases[] = {
            {0, "0"},
            {999, "999"},
            {1000, "1'000"},
            {1234567, "1'234'567"},
            {100000, "100'000"},
            {-123, "-123"},
            {-1234, "-1'234"},
            {LONG_MAX, "9'223'372'036'854'775'807"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(QString(c.second), Utils::NumberFormat(c.first)) << c.first;
    }

    TEST(QtHelpersTest, PrefixFormatScalesByTheLargestFittingPower)
    {
        struct Case
        {
            long value;
            int base;
            int precision;
            const char* format;
            const char* expected;
        };
        // A long, so that the products below are computed in 64 bits; the fourth power already
        // exceeds an int, while the sixth, 2 to the 60th, still fits.
        constexpr long c_k = 1024;
        // The prefix is picked before rounding: 1048575 / 1024 has the quotient 1023, so it stays
        // at K, and one decimal then rounds 1023.999 up to 1024.0. Values below the base get
        // neither prefix nor decimals, whatever the precision.
        const Case cases[] = {
            {500, 1024, 1, "%1%2", "500"},
            {1023, 1024, 1, "%1%2", "1023"},
            {1024, 1024, 1, "%1%2", "1.0K"},
            {1536, 1024, 1, "%1%2", "1.5K"},
            {c_k * c_k - 1, 1024, 1, "%1%2", "1024.0K"}, // the integer quotient decides
            {c_k * c_k, 1024, 1, "%1%2", "1.0M"},
            {c_k * c_k * c_k * c_k * c_k, 1024, 1, "%1%2", "1.0P"},
            {c_k * c_k * c_k * c_k * c_k * c_k, 1024, 1, "%1%2", "1024.0P"}, // P is the last prefix
            {1310000, 1000, 2, "%1%2", "1.31M"},
            {-5, 1000, 2, "%1%2", "-5"},
            {2048, 1024, 0, "%1 %2B", "2 KB"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(QString(c.expected), Utils::PrefixFormat(c.value, c.base, c.precision, c.format)) << c.expected;

        // The decimal point does not follow the C locale.
        const ScopedCommaNumericLocale comma;
        // Under a comma locale, formatting that followed the C locale would give "1,5K" for the
        // value below.
        SONVALE_NEED_COMMA_LOCALE(comma);
        EXPECT_EQ(QString("1.5K"), Utils::PrefixFormat(1536, 1024, 1, "%1%2"));
    }

    // The flag chooses between a bare count and one numbered line per child. Having no children
    // gives the same text either way.
    TEST(QtHelpersTest, ParentListChildrenCountsOrListsTypes)
    {
        QObject parent;
        EXPECT_EQ(QString("no children"), Utils::ParentListChildren(parent, true));
        EXPECT_EQ(QString("no children"), Utils::ParentListChildren(parent, false));

        auto* pFirst = new QObject(&parent);
        EXPECT_EQ(QString("1 children"), Utils::ParentListChildren(parent, true));
        new QTimer(&parent);
        EXPECT_EQ(QString("2 children"), Utils::ParentListChildren(parent, true));
        EXPECT_EQ(QString("0: QObject\n1: QTimer"), Utils::ParentListChildren(parent, false));

        // Deleting a child takes it off the parent's list, so the timer moves up to number 0. The
        // timer itself is left to the parent to delete.
        delete pFirst;
        EXPECT_EQ(QString("0: QTimer"), Utils::ParentListChildren(parent, false));
    }

    // The powers of base 1 do not grow, so they could not tell one prefix from the next; the call
    // is refused instead.
    TEST(QtHelpersDeathTest, UnsupportedCallsAreFatal)
    {
        EXPECT_EXIT(Utils::WStringToQString(L"x"), testing::KilledBySignal(SIGTERM), FatalText("Unimplemented!"));
        EXPECT_EXIT(Utils::PrefixFormat(5, 1, 1, "%1%2"), testing::KilledBySignal(SIGTERM), FatalText("base > 1"));
    }
}
