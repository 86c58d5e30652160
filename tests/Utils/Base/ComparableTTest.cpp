/*
 * Checks that the comparison operators a class gains from Utils::ComparableT agree with its own
 * Compare, and that the free helpers turn operator< into -1, 0 or 1. Version, Key and Probe each
 * supply just the comparison a test needs, so the results show which operators a helper used and
 * in which order. The container tests come last and run with both the default and a
 * caller-supplied element compare.
 */
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/Base/ComparableT.h"

namespace
{
    // Orders by major, then minor; the raw key would order differently.
    class Version : public Utils::ComparableT<Version>
    {
    public:
        // Not explicit on purpose of use: a plain int must convert to a version with minor 0, or
        // the mixed comparisons with 2 and 1 below would not compile.
        Version(int major, int minor = 0) : m_major(major), m_minor(minor) {}

        int Compare(const Version& other) const
        {
            if (m_major != other.m_major)
            {
                return m_major < other.m_major ? -1 : 1;
            }
            // Reached only when the majors are equal, so 3.1 against 3.4 is decided by 1 < 4 and
            // gives -1.
            return Utils::CompareToInt(m_minor, other.m_minor);
        }

    private:
        int m_major;
        int m_minor;
    };

    // Only operator< exists, and it ignores the tag: CompareToInt must rely on it alone.
    struct Key
    {
        int m_key;
        char m_tag;
    };
    bool operator<(const Key& a, const Key& b) { return a.m_key < b.m_key; }

    TEST(ComparableTTest, OperatorsFollowTheThreeWayCompare)
    {
        struct Case
        {
            Version a;
            Version b;
            int sign;
        };
        const std::vector<Case> cases = {
            {Version(1, 2), Version(1, 2), 0},
            {Version(1, 9), Version(2, 0), -1},
            {Version(2, 0), Version(1, 9), 1},
            {Version(3, 1), Version(3, 4), -1},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.sign);
            // Each operator is checked against the sign separately, so one that disagrees with
            // Compare is reported even if the others hold.
            EXPECT_EQ(c.a == c.b, c.sign == 0);
            EXPECT_EQ(c.a != c.b, c.sign != 0);
            EXPECT_EQ(c.a < c.b, c.sign < 0);
            EXPECT_EQ(c.a > c.b, c.sign > 0);
            EXPECT_EQ(c.a <= c.b, c.sign <= 0);
            EXPECT_EQ(c.a >= c.b, c.sign >= 0);
        }
        EXPECT_TRUE(Version(2) == 2) << "implicit conversions apply on either side";
        // The left int becomes Version(1, 0), so the majors tie and the minors 0 and 1 decide.
        EXPECT_TRUE(1 < Version(1, 1));
    }

    TEST(ComparableTTest, CompareToIntUsesLessThanOnly)
    {
        EXPECT_EQ(Utils::CompareToInt(1, 2), -1);
        EXPECT_EQ(Utils::CompareToInt(2, 1), 1);
        EXPECT_EQ(Utils::CompareToInt(5, 5), 0);
        EXPECT_EQ(Utils::CompareToInt(Key{1, 'a'}, Key{1, 'b'}), 0);
        EXPECT_EQ(Utils::CompareToInt(Key{0, 'z'}, Key{1, 'a'}), -1);
        EXPECT_EQ(Utils::CompareToInt(std::wstring(L"ab"), std::wstring(L"abc")), -1);
    }

    // A value compared with an int; each comparison notes its direction.
    struct Probe
    {
        int m_value;
        // Not owned: it points to the vector in the test, which must outlive the probe.
        std::vector<std::string>* m_log;
    };
    bool operator<(const Probe& a, int b)
    {
        a.m_log->push_back("probe<int");
        return a.m_value < b;
    }
    bool operator<(int a, const Probe& b)
    {
        b.m_log->push_back("int<probe");
        return a < b.m_value;
    }

    TEST(ComparableTTest, CompareToIntWeakMixesTypesAndAsksTheSecondFirst)
    {
        std::vector<std::string> log;
        // The first question is 1 < 2, which is true, so 1 is returned after a single comparison.
        EXPECT_EQ(1, Utils::CompareToIntWeak(Probe{2, &log}, 1));
        EXPECT_EQ((std::vector<std::string>{"int<probe"}), log);
        log.clear();
        // Here 1 < 0 is false, so 0 < 1 has to be asked as well before -1 is known.
        EXPECT_EQ(-1, Utils::CompareToIntWeak(Probe{0, &log}, 1));
        EXPECT_EQ((std::vector<std::string>{"int<probe", "probe<int"}), log);
        log.clear();
        EXPECT_EQ(0, Utils::CompareToIntWeak(Probe{1, &log}, 1));
        // Equality follows only after both questions were answered with false, hence two entries.
        EXPECT_EQ(2u, log.size());
        EXPECT_EQ(-1, Utils::CompareToIntWeak(std::string("a"), "b"));
    }

    TEST(ComparableTTest, CompareContToIntDecidesByFirstDifferenceThenLength)
    {
        struct Case
        {
            std::vector<int> c1;
            std::vector<int> c2;
            int expected;
        };
        // The last row shows that length matters only without a difference: 3 against 2 decides at
        // the second element, although the first container is shorter.
        const std::vector<Case> cases = {
            {{}, {}, 0},
            {{1, 2}, {1, 2, 3}, -1},
            {{2}, {1, 5}, 1},
            {{}, {0}, -1},
            {{0}, {}, 1},
            {{1, 2, 3}, {1, 2, 3}, 0},
            {{1, 3}, {1, 2, 9, 9}, 1},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(::testing::PrintToString(c.c1) + " vs " + ::testing::PrintToString(c.c2));
            EXPECT_EQ(Utils::CompareContToInt(c.c1, c.c2), c.expected);
            EXPECT_EQ(Utils::CompareContToInt(c.c1, c.c2, &Utils::CompareToInt<int>), c.expected);
        }
    }

    TEST(ComparableTTest, CompareContToIntTakesMixedContainersAndTheGivenElementCompare)
    {
        const std::vector<std::wstring> v = {L"a", L"bb"};
        const std::list<std::wstring> l = {L"a", L"bc"};
        EXPECT_EQ(Utils::CompareContToInt(v, l), -1);

        // By length only: "bb" and "bc" are equal, so the shorter list loses.
        auto byLength = [](const std::wstring& a, const std::wstring& b) {
            return Utils::CompareToInt(a.size(), b.size());
        };
        EXPECT_EQ(Utils::CompareContToInt(v, l, byLength), 0);
        const std::list<std::wstring> longer = {L"x", L"yy", L""};
        EXPECT_EQ(Utils::CompareContToInt(v, longer, byLength), -1);

        // The first non-zero element result is returned as given.
        auto reversed = [](int a, int b) { return Utils::CompareToInt(b, a); };
        // The first pair gives CompareToInt(2, 1), which is 1, and ends the comparison; the second
        // pair alone would give -1.
        EXPECT_EQ(Utils::CompareContToInt(std::vector<int>{1, 9}, std::list<int>{2, 0}, reversed), 1);
    }
}
