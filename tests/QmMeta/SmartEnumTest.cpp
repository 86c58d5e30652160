/*
 * Exercises the enum classes that QMMETA_SMART_ENUM_BODY generates. Such an object is an index
 * into a constant table of names and values: FromInt and FromString search the table to set the
 * index, while ToString and CastToInt read the entry back. A miss either returns false or throws,
 * and leaves the object as it was. Construction, copying, listing and comparison are checked as
 * well. The death tests cover an index outside the table, which ends the process instead of
 * throwing.
 */
#include <csignal>
#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmMeta/SmartEnum.h"
#include "Support/FatalText.h"

namespace
{
    using testing::ElementsAre;
    using testing::HasSubstr;
    using testing::KilledBySignal;

    // Each value here equals its index, so this enum cannot tell a search by value from one by
    // index; Sparse is there for that.
    class SendResult : public Utils::ComparableT<SendResult>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(SendResult, (Failed, 0), (Ok, 1), (TryLater, 2), (RemoteNotReady, 3))
    };

    class LinkState : public Utils::ComparableT<LinkState>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(LinkState, (Disconnected, 0), (Connected, 1), (FatalError, 2))
    };

    // Values differ from indexes, are unordered, and 10 appears twice.
    class Sparse : public Utils::ComparableT<Sparse>, public QmMeta::SmartEnum
    {
        // Indexes run Neg 0, Ten 1, Three 2, AlsoTen 3, which are the numbers the tests below
        // expect.
        QMMETA_SMART_ENUM_BODY(Sparse, (Neg, -5), (Ten, 10), (Three, 3), (AlsoTen, 10))
    };

    // Enumerator names that are also namespace names must not break the body.
    class Crash : public Utils::ComparableT<Crash>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(Crash, (Assert, 0), (std, 1), (ESS, 2))
    };

    // A hand-made enum whose stored index is not checked, to reach the read-side assertion.
    class UncheckedIndex : public QmMeta::SmartEnum
    {
    public:
        void SetValueIndex(std::size_t val) override { m_index = val; }
        std::size_t GetValueIndex() const override { return m_index; }
        // Borrows SendResult's table of four entries, so 4 is the first index out of range.
        const QmMeta::EnumRawInfo& GetRawInfo() const override { return SendResult::RawInfo(); }

    private:
        std::size_t m_index = 0;
    };

    // The assertion text exactly as the fatal path frames it, ending its line.
    std::string FatalLine(const std::string& text)
    {
        return FatalText(text) + "\n";
    }

    template <class E>
    std::wstring TypeTag()
    {
        // The text of typeid().name() differs between compilers, so the expected message is built
        // from the same call rather than written out.
        return ESS::ToWide(std::string("Enum (") + typeid(E).name() + ")");
    }

    TEST(SmartEnumTest, TableIsConstantAndMatchesEnumerators)
    {
        const QmMeta::EnumRawInfo& info = Sparse::RawInfo();
        // Comparing addresses shows that the same table is reached on a second call and, below,
        // through an object.
        EXPECT_EQ(&info, &Sparse::RawInfo());
        EXPECT_EQ(&info, &Sparse().GetRawInfo());
        // ASSERT stops the test here, before index 2 is read from a table that may be too short.
        ASSERT_EQ(info.m_count, 4u);
        EXPECT_STREQ(info.m_names[2], "Three");
        EXPECT_EQ(info.m_values[2], Sparse::Three);
        EXPECT_TRUE(info.IsValidIndex(3));
        EXPECT_FALSE(info.IsValidIndex(4));
        EXPECT_EQ(static_cast<int>(Crash::std), 1);
        EXPECT_EQ(Crash(Crash::ESS).ToString(), "ESS");
    }

    struct IntCase
    {
        int value;
        bool found;
        std::string name; // expected name afterwards; unchanged from Ok on a miss
        std::size_t index;
    };

    // Each case starts from a copy of start.
    template <class E>
    void ExpectFromInt(const E& start, const std::vector<IntCase>& cases)
    {
        for (const IntCase& c : cases)
        {
            SCOPED_TRACE(c.value);
            E e(start);
            EXPECT_EQ(e.FromInt(c.value, false), c.found);
            EXPECT_EQ(e.ToString(), c.name);
            EXPECT_EQ(e.GetValueIndex(), c.index);
        }
    }

    TEST(SmartEnumTest, FromIntSetsTheEntryWithThatValueOrKeepsTheCurrentOne)
    {
        const std::vector<IntCase> cases = {
            {0, true, "Failed", 0},    {1, true, "Ok", 1},        {2, true, "TryLater", 2},
            {3, true, "RemoteNotReady", 3}, {4, false, "Ok", 1},  {7, false, "Ok", 1},
            {-1, false, "Ok", 1},
        };
        ExpectFromInt(SendResult(SendResult::Ok), cases);
    }

    TEST(SmartEnumTest, FromIntMatchesValuesNotIndexesAndFirstDuplicateWins)
    {
        // 10 sits at indexes 1 and 3, and the first wins. 0, 1 and 2 are valid indexes but no
        // entry's value, so they miss and Three stays.
        const std::vector<IntCase> cases = {
            {-5, true, "Neg", 0}, {10, true, "Ten", 1}, {3, true, "Three", 2},
            {1, false, "Three", 2}, {2, false, "Three", 2}, {0, false, "Three", 2},
        };
        ExpectFromInt(Sparse(Sparse::Three), cases);

        Sparse e;
        // Searching by name reaches index 3, which a search for 10 cannot, as it stops at index 1.
        ASSERT_TRUE(e.FromString("AlsoTen", true));
        EXPECT_EQ(e.GetValueIndex(), 3u);
        EXPECT_EQ(e.CastToInt(), 10);
    }

    struct NameCase
    {
        std::string text;
        bool found;
        int value; // expected value afterwards; unchanged from TryLater on a miss
    };

    TEST(SmartEnumTest, FromStringMatchesExactNamesOnly)
    {
        // The last row passes an explicit length of 3 to keep the NUL inside the string; a
        // comparison that stopped at the NUL would take it for Ok. "O" and the empty text would
        // catch a prefix match.
        const std::vector<NameCase> cases = {
            {"Ok", true, 1},       {"Failed", true, 0},   {"RemoteNotReady", true, 3},
            {"ok", false, 2},      {" Ok", false, 2},     {"Ok ", false, 2},
            {"", false, 2},        {"O", false, 2},       {std::string("Ok\0", 3), false, 2},
        };
        for (const NameCase& c : cases)
        {
            SCOPED_TRACE("'" + c.text + "'");
            SendResult e(SendResult::TryLater);
            EXPECT_EQ(e.FromString(c.text, false), c.found);
            EXPECT_EQ(e.CastToInt(), c.value);
        }
    }

    TEST(SmartEnumTest, ReportedIntMissThrowsWithTypeNameAndValueAndKeepsValue)
    {
        // The last value is the smallest 32-bit int, written as a subtraction because 2147483648
        // alone does not fit an int.
        const std::vector<int> misses = {7, -1, -2147483647 - 1};
        for (int value : misses)
        {
            SCOPED_TRACE(value);
            SendResult e(SendResult::Ok);
            try
            {
                e.FromInt(value, true);
                // ADD_FAILURE, unlike FAIL, does not return from the test, so the value check
                // below and the remaining cases still run.
                ADD_FAILURE() << "no exception";
            }
            catch (const QmMeta::SmartEnum::ConvertionException& ex)
            {
                EXPECT_EQ(ex.Message(), TypeTag<SendResult>() + L" value " + std::to_wstring(value) + L" is not valid.");
                EXPECT_THAT(ex.GetLocation().function, HasSubstr("FromInt"));
                EXPECT_TRUE(ex.Payload().empty());
                EXPECT_FALSE(ex.Stack().empty());
            }
            EXPECT_EQ(e.ToString(), "Ok");
        }
    }

    TEST(SmartEnumTest, ReportedNameMissThrowsWithTheTextUnchanged)
    {
        // "Connected" is a name in LinkState's table, not in this one, so it must miss here.
        const std::vector<std::string> misses = {"", "ok", " Ok", "Connected"};
        for (const std::string& text : misses)
        {
            SCOPED_TRACE("'" + text + "'");
            SendResult e(SendResult::RemoteNotReady);
            try
            {
                e.FromString(text, true);
                ADD_FAILURE() << "no exception";
            }
            catch (const ESS::Exception& ex)
            {
                // Caught as ESS::Exception to show that a handler for the base class is enough.
                // The pointer form of dynamic_cast gives null on a mismatch instead of throwing.
                EXPECT_NE(dynamic_cast<const QmMeta::SmartEnum::ConvertionException*>(&ex), nullptr);
                EXPECT_EQ(ex.Message(), TypeTag<SendResult>() + L" does not have value of " + ESS::ToWide(text));
                EXPECT_THAT(ex.GetLocation().function, HasSubstr("FromString"));
            }
            EXPECT_EQ(e.CastToInt(), 3);
        }
    }

    TEST(SmartEnumTest, ExceptionNamesTheDynamicTypeWhenCalledThroughTheBase)
    {
        LinkState state;
        QmMeta::SmartEnum& base = state;
        try
        {
            // The object's real type has to be found at run time, so that the message names
            // LinkState and not SmartEnum.
            base.FromInt(9, true);
            ADD_FAILURE() << "no exception";
        }
        catch (const QmMeta::SmartEnum::ConvertionException& ex)
        {
            EXPECT_EQ(ex.Message(), TypeTag<LinkState>() + L" value 9 is not valid.");
        }
    }

    TEST(SmartEnumTest, DefaultIsTheFirstEntryAndEnumeratorConstructorSetsIt)
    {
        EXPECT_EQ(SendResult().ToString(), "Failed");
        EXPECT_EQ(LinkState().ToString(), "Disconnected");
        // The default is index 0, not value 0: Sparse has no 0 and starts at -5.
        EXPECT_EQ(Sparse().CastToInt(), -5);
        EXPECT_EQ(Sparse().GetValueIndex(), 0u);

        const SendResult made(SendResult::TryLater);
        EXPECT_EQ(made.ToString(), "TryLater");
        EXPECT_EQ(made.CastToInt(), 2);

        // The constructor receives only the value 10, which Ten and AlsoTen share, so the object
        // becomes Ten.
        const Sparse ten(Sparse::AlsoTen);
        EXPECT_EQ(ten.GetValueIndex(), 1u) << "the first entry with the value wins";
    }

    TEST(SmartEnumTest, EnumeratorOutsideTheTableThrowsFromTheConstructor)
    {
        // 3 fits the enum's bits (0..3) but is not in LinkState's table; a
        // value beyond the bits would be undefined before the check sees it.
        EXPECT_THROW(LinkState(static_cast<LinkState::EnumType>(3)), QmMeta::SmartEnum::ConvertionException);
    }

    TEST(SmartEnumTest, CopiesCarryTheIndex)
    {
        Sparse a(Sparse::Three);
        Sparse b(a);
        EXPECT_EQ(b.GetValueIndex(), 2u);
        Sparse c;
        c = a;
        EXPECT_EQ(c.ToString(), "Three");
        // Changes a after the copy was made; b must stay at Three, so the two do not share an
        // index.
        a.FromInt(10, true);
        EXPECT_EQ(b.ToString(), "Three");
    }

    TEST(SmartEnumTest, ValuesListsEveryNameInTableOrder)
    {
        const LinkState state(LinkState::FatalError);
        EXPECT_THAT(QmMeta::SmartEnumValues(state), ElementsAre("Disconnected", "Connected", "FatalError"));
        EXPECT_THAT(QmMeta::SmartEnumValues(Sparse()), ElementsAre("Neg", "Ten", "Three", "AlsoTen"));
    }

    TEST(SmartEnumTest, ComparesByIntegerValue)
    {
        const LinkState a(LinkState::Connected);
        const LinkState b(LinkState::Connected);
        const LinkState d(LinkState::Disconnected);
        EXPECT_TRUE(a == b);
        EXPECT_FALSE(a != b);
        EXPECT_TRUE(a != d);
        EXPECT_TRUE(d < a);
        EXPECT_TRUE(a >= b);

        EXPECT_TRUE(a == LinkState::Connected);
        EXPECT_TRUE(LinkState::Connected == a);
        EXPECT_TRUE(a != LinkState::Disconnected);

        // Three (3) sits after Ten (10) in the table but orders before it.
        EXPECT_TRUE(Sparse(Sparse::Three) < Sparse(Sparse::Ten));
        // Both sides hold index 1, since the constructor resolves 10 to its first entry.
        EXPECT_TRUE(Sparse(Sparse::Ten) == Sparse(Sparse::AlsoTen));
        EXPECT_TRUE(Sparse(Sparse::Neg) <= Sparse::Three);
        EXPECT_TRUE(Sparse::Ten > Sparse(Sparse::Three));
    }

    TEST(SmartEnumDeathTest, SettingAnIndexOutsideTheTableIsFatal)
    {
        SendResult e;
        // Valid indexes are 0 to 3, so 4 is the first one refused. The statement runs in a child
        // process, and e lives on here for the next check.
        EXPECT_EXIT(e.SetValueIndex(4), KilledBySignal(SIGTERM), FatalLine("RawInfo().IsValidIndex(val)"));
        QmMeta::SmartEnum& base = e;
        // The cast gives the largest size_t, which must be refused as well, this time through the
        // base's virtual call.
        EXPECT_EXIT(base.SetValueIndex(static_cast<std::size_t>(-1)), KilledBySignal(SIGTERM),
                    FatalLine("RawInfo().IsValidIndex(val)"));
    }

    TEST(SmartEnumDeathTest, ReadingAnIndexOutsideTheTableIsFatal)
    {
        // A SendResult would already die in SetValueIndex; this type stores the index unchecked,
        // so the check made on reading is what fires.
        UncheckedIndex e;
        e.SetValueIndex(4);
        EXPECT_EXIT(e.CastToInt(), KilledBySignal(SIGTERM), FatalLine("info.IsValidIndex(index)"));
        EXPECT_EXIT(e.ToString(), KilledBySignal(SIGTERM), FatalLine("info.IsValidIndex(index)"));

        // 3 is the last valid entry. The same object now reads normally, so the deaths above came
        // from the index alone.
        e.SetValueIndex(3);
        EXPECT_EQ(e.ToString(), "RemoteNotReady");
    }
}
