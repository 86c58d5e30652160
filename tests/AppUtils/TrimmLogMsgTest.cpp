/*
 * Checks TrimmLogMsg, which shortens a long text to its head and tail with a marker between them
 * that tells how many units were cut. The two lengths come from TrimmLogMsgParam, given as numbers
 * or as "head/tail" text. The std::wstring and QString forms, each writing to an output or
 * changing the text in place, are held to matching results, and the QString form also has to mind
 * surrogate pairs. Expected texts are put together from Marker and slices of the input.
 */
#include <string>

#include <QString>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/TrimmLogMsg.h"
#include "Support/FatalText.h"

namespace
{
    using AppUtils::TrimmLogMsg;
    using AppUtils::TrimmLogMsgParam;

    // The marker is 18 units plus the digits of the count: 20 units for a cut of 90, 22 for a cut
    // of 1000.
    std::wstring Marker(std::size_t cut)
    {
        return L"\n<-Cut " + std::to_wstring(cut) + L" symbols->\n";
    }

    // Distinct units, so a wrong cut position shows.
    std::wstring Numbered(std::size_t n)
    {
        std::wstring res;
        for (std::size_t i = 0; i < n; ++i)
            res.push_back(static_cast<wchar_t>(L'A' + (i % 26)));
        return res;
    }

    // A cut of 20 units would need a marker of 20 units: it stays whole.
    TEST(TrimmLogMsgTest, LongTextKeepsHeadAndTailAroundTheMarker)
    {
        const TrimmLogMsgParam param("8800/200");
        const struct
        {
            // A cut is made only if it removes more than the marker adds. With 9000 units kept, a
            // length of 9021 loses 21 and gains 20, so the result is 9020, one unit shorter.
            std::size_t length;
            bool cut;
        } cases[] = {{9000, false}, {9001, false}, {9020, false}, {9021, true}, {10000, true}};
        for (const auto& c : cases)
        {
            const std::wstring in = Numbered(c.length);
            // The old content must be gone afterwards, also when the text is passed on whole.
            std::wstring out = L"old";
            TrimmLogMsg(in, out, param);
            if (!c.cut)
            {
                // Comparing inside EXPECT_TRUE makes a failure print the length instead of two
                // texts of thousands of units.
                EXPECT_TRUE(in == out) << c.length;
                continue;
            }
            const std::size_t removed = c.length - 9000;
            EXPECT_TRUE(in.substr(0, 8800) + Marker(removed) + in.substr(c.length - 200) == out) << c.length;
        }
        std::wstring tenThousand = Numbered(10000);
        TrimmLogMsg(tenThousand, param);
        // 8800 of head, 22 of marker and 200 of tail.
        EXPECT_EQ(9022u, tenThousand.size());
    }

    TEST(TrimmLogMsgTest, ZeroTailEndsAndZeroHeadStartsWithTheMarker)
    {
        const std::wstring in = Numbered(100);
        std::wstring out;
        TrimmLogMsg(in, out, TrimmLogMsgParam(10, 0));
        EXPECT_EQ(in.substr(0, 10) + Marker(90), out);
        TrimmLogMsg(in, out, TrimmLogMsgParam(0, 10));
        EXPECT_EQ(Marker(90) + in.substr(90), out);
    }

    TEST(TrimmLogMsgTest, InPlaceGivesTheSameAsACopy)
    {
        const std::wstring in = Numbered(100);
        std::wstring copy;
        TrimmLogMsg(in, copy, TrimmLogMsgParam(20, 30));
        std::wstring inPlace = in;
        // Input and output are the same object here, so the result must not depend on input that
        // has already been overwritten. The 100 units become 20 + 20 + 30 = 70.
        TrimmLogMsg(inPlace, inPlace, TrimmLogMsgParam(20, 30));
        EXPECT_EQ(copy, inPlace);

        QString qIn = QString::fromStdWString(in);
        QString qCopy;
        TrimmLogMsg(qIn, qCopy, TrimmLogMsgParam(20, 30));
        // This call changes qIn, so it has to come after the copy was made from it.
        TrimmLogMsg(qIn, TrimmLogMsgParam(20, 30));
        EXPECT_EQ(qCopy, qIn);
        EXPECT_EQ(copy, qCopy.toStdWString());
    }

    TEST(TrimmLogMsgTest, QStringCutNeverSplitsASurrogatePair)
    {
        const QString pair = QString::fromUcs4(U"\U0001F600"); // two UTF-16 units
        const QString filler(60, QChar('x'));
        // The pair's high half is the last unit of the head: the low half stays with it.
        const QString headCase = QString(9, QChar('h')) + pair + filler;
        QString out;
        // The text has 9 + 2 + 60 = 71 units. A head of 10 would end between the halves, so it
        // grows to 11, and 71 - 11 - 5 leaves 55 to cut.
        TrimmLogMsg(headCase, out, TrimmLogMsgParam(10, 5));
        EXPECT_EQ(QString(9, QChar('h')) + pair + QString::fromStdWString(Marker(55)) + QString(5, QChar('x')), out);

        // The pair straddles the tail boundary: it goes whole into the cut part.
        const QString tailCase = filler + pair + QString(4, QChar('t'));
        // Of 66 units a tail of 5 would start at 61, on the low half. The start moves to 62, so
        // the tail shrinks to 4 and the cut is 62 - 10 = 52.
        TrimmLogMsg(tailCase, out, TrimmLogMsgParam(10, 5));
        EXPECT_EQ(QString(10, QChar('x')) + QString::fromStdWString(Marker(52)) + QString(4, QChar('t')), out);
    }

    // The QString form counts UTF-16 units by the same rules.
    TEST(TrimmLogMsgTest, QStringKeepsHeadAndTailAroundTheMarker)
    {
        const TrimmLogMsgParam param("8800/200");
        for (const std::size_t length : {9000u, 9001u, 10000u})
        {
            const QString in = QString::fromStdWString(Numbered(length));
            QString out = QStringLiteral("old");
            TrimmLogMsg(in, out, param);
            QString inPlace = in;
            TrimmLogMsg(inPlace, param);
            // Of these lengths only 10000 is cut; 9001 is one unit over, less than its marker
            // would take.
            const QString expected = length < 10000 ? in
                                                     : in.left(8800) + QString::fromStdWString(Marker(1000)) +
                                                           in.right(200);
            EXPECT_EQ(expected, out) << length;
            EXPECT_EQ(expected, inPlace) << length;
        }
    }

    // Only a position inside the text with a unit after it moves, and position 0 never.
    TEST(TrimmLogMsgTest, QStringAlignmentStopsAtTheEnds)
    {
        const QChar high(0xD83D);
        const QChar low(0xDE00);
        const QString x40(40, QChar('x'));
        // The first text has 41 units and loses 0 to 36, with no move at position 0. The second
        // has 42 and its tail starts at 41; moving that past the low half would leave no tail, so
        // the cut is 41 - 5 = 36 and the halves are parted.
        const struct
        {
            QString in;
            TrimmLogMsgParam param;
            QString expected;
        } cases[] = {
            // A lone low half at position 0 is cut with the rest.
            {QString(low) + x40, TrimmLogMsgParam(0, 5), QString::fromStdWString(Marker(36)) + QString(5, QChar('x'))},
            // The cut end on the last unit stays there: the tail is that unit alone.
            {x40 + high + low, TrimmLogMsgParam(5, 1), QString(5, QChar('x')) + QString::fromStdWString(Marker(36)) + low},
        };
        for (const auto& c : cases)
        {
            QString out;
            TrimmLogMsg(c.in, out, c.param);
            EXPECT_EQ(c.expected, out);
            QString inPlace = c.in;
            TrimmLogMsg(inPlace, c.param);
            EXPECT_EQ(c.expected, inPlace);
        }
    }

    TEST(TrimmLogMsgTest, ParameterTextIsHeadSlashTail)
    {
        const struct
        {
            // Empty parts between slashes are skipped, so extra slashes do no harm. Zero is
            // accepted for both numbers, and 4294967295, the largest 32-bit unsigned value, still
            // fits.
            const char* text;
            std::uint64_t head;
            std::uint64_t tail;
        } cases[] = {{"8800/200", 8800, 200}, {"//8800//200/", 8800, 200}, {"0/0", 0, 0},
                     {"4294967295/1", 4294967295u, 1}};
        for (const auto& c : cases)
        {
            const TrimmLogMsgParam param(c.text);
            EXPECT_EQ(c.head, param.m_head) << c.text;
            EXPECT_EQ(c.tail, param.m_tail) << c.text;
        }
    }

    TEST(TrimmLogMsgDeathTest, MalformedParameterTextIsFatal)
    {
        // These fail on the number of parts: "8800" has one, "1/2/3" has three, and "/" has none
        // once empty parts are skipped.
        for (const char* text : {"8800", "1/2/3", "", "/"})
            EXPECT_DEATH(TrimmLogMsgParam{std::string(text)}, FatalText("sl.size() == 2")) << text;
        // These have two parts and fail on the numbers instead: a letter, a minus sign, and a
        // value one above the 32-bit limit, which is refused and not wrapped to 0.
        for (const char* text : {"a/2", "1/-2", "4294967296/1"})
            EXPECT_DEATH(TrimmLogMsgParam{std::string(text)}, FatalText("headOk && tailOk")) << text;
    }
}
