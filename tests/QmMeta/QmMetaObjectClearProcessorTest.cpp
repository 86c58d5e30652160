/*
 * Checks what Clear() leaves in the fields of a record. The tests start from a record with known
 * contents, call Clear() and then read the members directly; the dump text is used only to compare
 * two cleared records. Fill gives AllTypes non-empty values so that a field left alone would show,
 * and the two types at the top set up a clear that fails halfway.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QmMeta/QmMetaObjectClearProcessor.h"
#include "QmMetaTestRecords.h"

namespace QmMetaTest
{
    // No entry has the value 0, so clearing such a field has nothing to reset it to. A new object
    // starts at the first entry, One.
    class NoZero : public Utils::ComparableT<NoZero>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(NoZero, (One, 1), (Two, 2))
    };

    // Clear is not called by the constructor: the first clear is the test's.
    class IntThenNoZeroThenInt : public QmMeta::Object
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_before", &m_before);
            info->Add("m_enum", &m_enum);
            info->Add("m_after", &m_after);
            return info;
        }
        // Starts non-zero, as m_after does, so a cleared field can be told from one that was never
        // reached.
        int m_before = 5;
        NoZero m_enum;
        int m_after = 6;
    };
}

namespace
{
    using namespace QmMetaTest;

    void Fill(AllTypes& r)
    {
        r.m_bool = true;
        r.m_uchar = 1;
        r.m_short = 2;
        r.m_int = 3;
        r.m_long = 4;
        r.m_ushort = 5;
        r.m_uint = 6;
        r.m_ulong = 7;
        r.m_float = 8.5f;
        r.m_double = -9.5;
        r.m_string = "s";
        r.m_wstring = L"w";
        r.m_bytes = Utils::ByteArray(std::size_t(10), std::uint8_t(0xab));
        r.m_enumValue = QmMeta::EnumValue(13);
        r.m_color = Color(Color::Blue);
        r.m_ints = {1, 2};
        r.m_strings = {"a"};
        r.m_inner.m_int = 16;
        r.m_devices.resize(3);
        r.m_devices[0].m_pjName = L"kept";
        r.m_example.m_names = {"n1", "n2"};
        r.m_example.m_base = 1;
    }

    TEST(QmMetaClearTest, EveryFieldTypeGoesBackToItsEmptyValue)
    {
        AllTypes r;
        Fill(r);
        const Utils::ByteArray copy = r.m_bytes;
        // Taken after Fill and before Clear, to show that the string keeps its storage when it is
        // emptied.
        std::string::size_type capacity = r.m_string.capacity();
        r.Clear();
        EXPECT_FALSE(r.m_bool);
        EXPECT_EQ(r.m_uchar, 0);
        EXPECT_EQ(r.m_short, 0);
        EXPECT_EQ(r.m_int, 0);
        EXPECT_EQ(r.m_long, 0);
        EXPECT_EQ(r.m_ushort, 0);
        EXPECT_EQ(r.m_uint, 0u);
        EXPECT_EQ(r.m_ulong, 0u);
        EXPECT_EQ(r.m_float, 0.0f);
        // -0.0 compares equal to 0.0, so the sign needs its own check; the field held -9.5 before.
        EXPECT_FALSE(std::signbit(r.m_double));
        EXPECT_EQ(r.m_double, 0.0);
        EXPECT_EQ(r.m_string, "");
        EXPECT_EQ(r.m_string.capacity(), capacity);
        EXPECT_EQ(r.m_wstring, L"");
        EXPECT_FALSE(r.m_bytes.IsNull());
        EXPECT_EQ(r.m_bytes.Size(), 0u);
        EXPECT_EQ(r.m_bytes.Capacity(), 10u);
        EXPECT_EQ(copy.Size(), 10u); // the shared block was copied, not emptied
        EXPECT_EQ(copy.Data()[9], 0xab);
        EXPECT_EQ(r.m_enumValue.Get(), 0);
        EXPECT_EQ(r.m_color, Color(Color::Red));
        EXPECT_TRUE(r.m_ints.empty());
        EXPECT_TRUE(r.m_strings.empty());
        EXPECT_EQ(r.m_inner.m_int, 0);
        EXPECT_TRUE(r.m_devices.empty());
        EXPECT_TRUE(r.m_example.m_names.empty());
        EXPECT_EQ(r.m_example.m_base, 0);
    }

    TEST(QmMetaClearTest, NullByteArrayStaysNull)
    {
        One<Utils::ByteArray> r;
        // The constructor of One has already run Clear once, so null has survived one clear here
        // and must survive the second.
        ASSERT_TRUE(r.m_value.IsNull());
        r.Clear();
        EXPECT_TRUE(r.m_value.IsNull());
    }

    TEST(QmMetaClearTest, ClearingTwiceEqualsClearingOnce)
    {
        AllTypes once;
        AllTypes twice;
        Fill(once);
        Fill(twice);
        once.Clear();
        twice.Clear();
        twice.Clear();
        EXPECT_EQ(once.ToString(), twice.ToString());
    }

    TEST(QmMetaClearTest, EnumWithoutZeroThrowsAndLeavesLaterFieldsAlone)
    {
        IntThenNoZeroThenInt r;
        // Fields are cleared in the order they were added: m_before goes from 5 to 0, m_enum
        // throws and stays One, and m_after keeps its 6 because the throw ends the run.
        EXPECT_THROW(r.Clear(), QmMeta::SmartEnum::ConvertionException);
        EXPECT_EQ(r.m_before, 0);
        EXPECT_EQ(r.m_enum.CastToInt(), 1);
        EXPECT_EQ(r.m_after, 6);
    }
}
