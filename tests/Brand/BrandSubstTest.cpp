/*
 * Checks Brand::BrandSubst, which maps placeholders such as <Name> to values and replaces them in
 * texts. Load adds <OS> and then the items of [Subst], substituting into each value what the map
 * already holds, so the order of lines in the file matters. Process walks the map in key order and
 * replaces what it finds, passing the values through an optional function. Both steps limit how
 * much text can build up and throw TooLong beyond that. Most tests fix the operating system first,
 * because <OS> otherwise depends on the machine.
 */
#include "Brand/BrandSubst.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Brand/BrandTestFiles.h"
#include "Platform/OsVersionTestSeam.h"
#include "Support/FatalText.h"
#include "Utils/Formats/IniFile.h"

namespace
{
    using Platform::OsVersionInfo;
    using Subst = Brand::BrandSubst;

    // Load asks for the operating system, so callers need a ScopedOsTypeOverride in force first;
    // on plain Linux the process would stop. The parsed file is gone on return, so the result has
    // to hold its own copies of the values.
    Subst LoadSubst(const std::string& substSection)
    {
        const auto file = BrandTest::ParseIni("[Subst]\n" + substSection);
        Subst subst;
        subst.Load(*file);
        return subst;
    }

    // A system to pretend to run on, and the text that <OS> must then give.
    struct OsCase
    {
        OsVersionInfo::OsType m_os;
        const wchar_t* m_name;
    };

    class BrandSubstOsTest : public ::testing::TestWithParam<OsCase>
    {
    };

    TEST_P(BrandSubstOsTest, ValuesUseOsAndTheItemsAbove)
    {
        // Kept in a named variable because the override lasts as long as the object; a temporary
        // would end before the load.
        const Platform::OsVersion::ScopedOsTypeOverride os(GetParam().m_os);
        const Subst subst = LoadSubst("Name = Demo\nTitle = <Name> for <OS>\n");

        // Keys are stored with their angle brackets. Title was substituted while loading: <Name>
        // was known from the line above and <OS> from before the section.
        const Subst::SubstMap expected{
            {L"<OS>", GetParam().m_name},
            {L"<Name>", L"Demo"},
            {L"<Title>", std::wstring(L"Demo for ") + GetParam().m_name},
        };
        EXPECT_EQ(expected, subst.SubstitutionStrings());
    }

    INSTANTIATE_TEST_SUITE_P(Os, BrandSubstOsTest,
                             ::testing::Values(OsCase{OsVersionInfo::osWindows, L"Windows"},
                                               OsCase{OsVersionInfo::osMac, L"Mac"}));

    TEST(BrandSubstTest, PlaceholderDefinedFurtherDownStaysText)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const Subst subst = LoadSubst("Title = <Name>\nName = Demo\n");

        // When Title was read, <Name> was not in the map yet, and adding Name later does not go
        // back to change it.
        EXPECT_EQ(L"<Name>", subst.SubstitutionStrings().at(L"<Title>"));
        // <Name> sorts before <Title> and was visited before <Title> put it in.
        EXPECT_EQ(L"[<Name>]", subst.Process(L"[<Title>]", Subst::TValueFn()));
    }

    TEST(BrandSubstTest, ProcessReplacesEveryOccurrenceExactly)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const Subst subst = LoadSubst("Name = Demo\nCompany = Quill\n");

        // Placeholders match exactly and with case; unknown or unclosed ones stay as text. In the
        // last case the inner <Name> is found and the outer brackets remain.
        const struct
        {
            const wchar_t* m_text;
            const wchar_t* m_expected;
        } cases[] = {
            {L"", L""},
            {L"no placeholder", L"no placeholder"},
            {L"<Name>", L"Demo"},
            {L"<Name>-<Name> by <Company>", L"Demo-Demo by Quill"},
            {L"<os> <Os> <OS>", L"<os> <Os> Windows"},
            {L"<Unknown> <Name", L"<Unknown> <Name"},
            {L"<<Name>>", L"<Demo>"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.m_expected, subst.Process(c.m_text, Subst::TValueFn())) << c.m_text;
    }

    TEST(BrandSubstTest, ValueFunctionSeesEveryValueOnlyWhenTheTextHasAPlaceholder)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const Subst subst = LoadSubst("Name = Demo\nCompany = Quill\n");

        std::vector<std::wstring> seen;
        const Subst::TValueFn upper = [&seen](const std::wstring& value)
        {
            seen.push_back(value);
            return L"[" + value + L"]";
        };
        // With nothing to replace, the function is not called at all, so any side effects it has
        // do not happen.
        EXPECT_EQ(L"plain text", subst.Process(L"plain text", upper));
        EXPECT_TRUE(seen.empty());

        EXPECT_EQ(L"[Demo] on [Windows]", subst.Process(L"<Name> on <OS>", upper));
        // Once per entry, in the map's order, whether or not it occurs.
        EXPECT_EQ((std::vector<std::wstring>{L"Quill", L"Demo", L"Windows"}), seen);

        // An empty result does not delete the placeholder: the plain value is used instead.
        const Subst::TValueFn empty = [](const std::wstring&) { return std::wstring(); };
        EXPECT_EQ(L"Demo on Windows", subst.Process(L"<Name> on <OS>", empty));
    }

    TEST(BrandSubstTest, LockedProcessHoldsTheMutexWhileSubstituting)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osMac);
        const Subst subst = LoadSubst("Name = Demo\n");
        Platform::MutexRecursive mutex;

        // Another thread cannot take the mutex while a value is being made.
        auto freeElsewhere = [&mutex]
        {
            bool free = false;
            // The attempt has to come from a thread that does not hold the mutex, as a recursive
            // one lets its owner in again. The join makes sure that free is written before it is
            // read.
            std::thread(
                [&]
                {
                    free = mutex.try_lock();
                    // Given back at once by the thread that took it; otherwise the check itself
                    // would leave the mutex locked.
                    if (free)
                        mutex.unlock();
                })
                .join();
            return free;
        };
        std::vector<bool> freeInside;
        const Subst::TValueFn probe = [&](const std::wstring&)
        {
            freeInside.push_back(freeElsewhere());
            return std::wstring();
        };
        EXPECT_EQ(L"Demo Mac", subst.Process(mutex, L"<Name> <OS>", probe));
        // One probe for <Name> and one for <OS>, both made while the mutex was held. The check
        // below shows that it is released on return.
        EXPECT_EQ((std::vector<bool>{false, false}), freeInside);
        EXPECT_TRUE(freeElsewhere());
    }

    TEST(BrandSubstTest, AddSubstReplacesAndSubstitutesOnlyWhenAsked)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        Subst subst;
        // Has to come first: the substituting calls below can replace <OS> only if it is already
        // in the map.
        subst.AddOSSubst();
        subst.AddSubst(std::string("Raw"), std::string("<OS>"), false);
        subst.AddSubst(std::string("Cooked"), std::string("<OS>"), true);
        // Adding a name again overwrites its value, so the map ends with three entries: <OS>,
        // <Raw> and <Cooked>.
        subst.AddSubst(L"Cooked", L"again <OS>", true);

        EXPECT_EQ(L"<OS>", subst.SubstitutionStrings().at(L"<Raw>"));
        EXPECT_EQ(L"again Windows", subst.SubstitutionStrings().at(L"<Cooked>"));
        EXPECT_EQ(3u, subst.SubstitutionStrings().size());

        // This removes <OS> too, so it has to be added again before further use.
        subst.Clear();
        EXPECT_TRUE(subst.SubstitutionStrings().empty());
    }

    TEST(BrandSubstTest, LoadSubstSecAddsWithoutClearing)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const auto file = BrandTest::ParseIni("[Subst]\nA = 1\n[Extra]\nB = <A>\nC = <A>\n");
        Subst subst;
        subst.Load(*file);
        // With false the values are stored as written: <A> is in the map by now, yet B and C keep
        // it as text.
        subst.LoadSubstSec(*file, "Extra", false);

        const Subst::SubstMap expected{{L"<OS>", L"Windows"}, {L"<A>", L"1"}, {L"<B>", L"<A>"}, {L"<C>", L"<A>"}};
        EXPECT_EQ(expected, subst.SubstitutionStrings());
    }

    TEST(BrandSubstTest, ValuesThatDoubleEachOtherAreRefusedOnceTheyHoldTooMuchInAll)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        // A0 holds 16 characters and each further item twice the one before:
        // up to A15 the values hold 16 * (2^16 - 1) characters, A16 alone 2^20.
        std::string section = "A0 = " + std::string(16, 'x') + "\n";
        for (int i = 1; i <= 20; ++i)
            section += "A" + std::to_string(i) + " = <A" + std::to_string(i - 1) + "><A" + std::to_string(i - 1) + ">\n";
        const auto file = BrandTest::ParseIni("[Subst]\n" + section);
        Subst subst;
        EXPECT_EQ(L"Substitutions longer than 1048576 characters in all at <A16>",
                  BrandTest::ThrownMessage<Subst::TooLong>([&] { subst.Load(*file); }));
        // What was added before the failure stays: <OS> and the 16 items from A0 to A15. A caller
        // that catches TooLong is left with a partly filled map.
        EXPECT_EQ(1u + 16u, subst.SubstitutionStrings().size());
        EXPECT_EQ(std::wstring(16 << 15, L'x'), subst.SubstitutionStrings().at(L"<A15>"));

        // Raw values count the same, and a failed value leaves the map as it was.
        subst.Clear();
        // One character below the cap, so the two characters added next exceed it by one.
        subst.AddSubst(L"Big", std::wstring(Subst::c_maxChars - 1, L'x'), false);
        EXPECT_THROW(subst.AddSubst(L"More", L"xx", false), Subst::TooLong);
        // Replacing a value must give back the characters of the old one. The same two characters
        // then fit, as the total is now 5 + 2.
        subst.AddSubst(L"Big", L"small", false);
        subst.AddSubst(L"More", L"xx", false);
        EXPECT_EQ(2u, subst.SubstitutionStrings().size());
    }

    TEST(BrandSubstTest, ProcessRefusesTextsThatGrowBeyondTheCap)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        // Raw values each holding twice the next placeholder, which sorts
        // after it: <f> becomes 2^15 copies of <u>'s value on the way through
        // as many copies of "<u>"; <a> would pass the cap on its way there.
        Subst subst;
        for (char c = 'a'; c < 'u'; ++c)
        {
            const std::string next(1, static_cast<char>(c + 1));
            subst.AddSubst(std::string(1, c), "<" + next + "><" + next + ">", false);
        }
        subst.AddSubst(std::string("u"), std::string("x"), false);

        // From f to t there are 15 doublings. The text is longest as 2^15 copies of the three
        // characters <u>, 98304 in all and below the cap. From a there would be 20 doublings, or 3
        // * 2^20 characters.
        EXPECT_EQ(std::wstring(1 << 15, L'x'), subst.Process(L"<f>", Subst::TValueFn()));
        EXPECT_EQ(L"Substitution makes a text longer by more than 1048576 characters",
                  BrandTest::ThrownMessage<Subst::TooLong>([&] { subst.Process(L"<a>", Subst::TValueFn()); }));
    }

    TEST(BrandSubstTest, MissingSectionThrows)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const auto file = BrandTest::ParseIni("[Other]\nA = 1\n");
        Subst subst;
        EXPECT_EQ(L"Section not found, name Subst",
                  BrandTest::ThrownMessage<Utils::IniFile::SectionNotFound>([&] { subst.Load(*file); }));
        // A section asked for by name is compulsory like [Subst]: its absence throws and is not
        // taken as an empty section.
        EXPECT_THROW(subst.LoadSubstSec(*file, "Extra", true), Utils::IniFile::SectionNotFound);
    }

    TEST(BrandSubstDeathTest, UnknownOsOnThisMachine)
    {
        // No override is set here, so the real system counts. The assertion ends the test on any
        // other system, where Load would not stop for this reason.
        ASSERT_TRUE(Platform::OsVersion::IsOSLinux());
        const auto file = BrandTest::ParseIni("[Subst]\nA = 1\n");
        Subst subst;
        EXPECT_DEATH(subst.Load(*file), FatalText("Unknown OS type."));
    }
} // namespace
