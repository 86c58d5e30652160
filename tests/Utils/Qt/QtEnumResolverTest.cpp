/*
 * Tests the translation between Qt enum values and their key names through QMetaEnum. One overload
 * of Resolve finds the key for a value, another the value for a name, and ResolveSet lists the
 * keys that overlap a set of flags. The enums come from Qt itself, so the expected names follow
 * its key order.
 */
#include <csignal>
#include <string>

#include <QMetaEnum>
#include <QtCore>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Utils/Qt/QtEnumResolver.h"

namespace
{
    using Utils::QtEnumResolverImpl;

    // NoModifier 0, ShiftModifier 0x02000000, ControlModifier 0x04000000, ...,
    // KeyboardModifierMask 0xfe000000.
    QMetaEnum Modifiers()
    {
        return QMetaEnum::fromType<Qt::KeyboardModifiers>();
    }

    // A combination counts only if it is a key itself: AlignCenter has its own key, but 3, which
    // is AlignLeft and AlignRight together, has none and gives null.
    TEST(QtEnumResolverTest, ValueToKeyGivesTheFirstKeyOrNull)
    {
        const QMetaEnum align = QMetaEnum::fromType<Qt::Alignment>();
        EXPECT_STREQ("AlignLeft", QtEnumResolverImpl::Resolve(align, Qt::AlignLeft)); // AlignLeading shares it
        EXPECT_STREQ("AlignCenter", QtEnumResolverImpl::Resolve(align, Qt::AlignCenter));
        EXPECT_EQ(nullptr, QtEnumResolverImpl::Resolve(align, 3));
    }

    // A key is listed when it shares a bit with the value, not when it is fully contained. Shift,
    // 0x02000000, overlaps the mask 0xfe000000, so the mask appears as well. NoModifier has no
    // bits and is missing even for the value 0.
    TEST(QtEnumResolverTest, SetListsEveryKeySharingABitInKeyOrder)
    {
        struct Case
        {
            int value;
            const char* expected;
        };
        const Case cases[] = {
            {0, ""},
            {Qt::ShiftModifier, "ShiftModifier | KeyboardModifierMask"},
            {Qt::ControlModifier | Qt::ShiftModifier, "ShiftModifier | ControlModifier | KeyboardModifierMask"},
            {0x1, ""}, // no key has that bit
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.expected, QtEnumResolverImpl::ResolveSet(Modifiers(), c.value)) << c.value;
    }

    TEST(QtEnumResolverTest, NameToValueIsExactAndCaseSensitive)
    {
        int value = 0;
        EXPECT_TRUE(QtEnumResolverImpl::Resolve(Modifiers(), "ControlModifier", value));
        EXPECT_EQ(Qt::ControlModifier, value);

        // Zero is a valid result, so the return value and not the number tells success. The
        // variable held ControlModifier before, so the 0 was really written.
        EXPECT_TRUE(QtEnumResolverImpl::Resolve(Modifiers(), "NoModifier", value));
        EXPECT_EQ(0, value);

        for (const char* name : {"controlmodifier", "Control", "ControlModifierX", ""})
        {
            // Set to a value that is neither a result nor the failure mark, so the -1 below proves
            // that a failed lookup writes to it.
            value = 7;
            EXPECT_FALSE(QtEnumResolverImpl::Resolve(Modifiers(), name, value)) << name;
            EXPECT_EQ(-1, value) << name;
        }

        value = 7;
        EXPECT_FALSE(QtEnumResolverImpl::Resolve(QMetaEnum(), "NoModifier", value)); // no keys at all
        EXPECT_EQ(-1, value);
    }

    // A null name ends the process, whereas the empty name in the test above is an ordinary failed
    // lookup.
    TEST(QtEnumResolverDeathTest, NullNameIsFatal)
    {
        int value = 0;
        EXPECT_EXIT(QtEnumResolverImpl::Resolve(Modifiers(), static_cast<const char*>(nullptr), value),
                    testing::KilledBySignal(SIGTERM), testing::HasSubstr(">>>\ninValue != 0\n<<<"));
    }
}
