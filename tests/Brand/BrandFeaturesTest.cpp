/*
 * Checks how Brand::BrandFeatures and Brand::BrandPublish fill themselves from an ini file. The
 * tests write the ini text in memory, parse it with ParseIni and hand the result to a fresh
 * record, then compare its public fields or the exception that came out. In [Features] two keys
 * are compulsory texts and the others become boolean switches looked up by name, while [Publish]
 * holds a target and a port that must both be present.
 */
#include "Brand/BrandFeatures.h"

#include <string>
#include <utility>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "Brand/BrandPublish.h"
#include "Brand/BrandTestFiles.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Text/LexicalCastV2.h"

namespace
{
    using BrandTest::LoadFailure;
    using BrandTest::ParseIni;

    // Load throws when either key is absent, so a text that should load, or fail for another
    // reason, needs both lines.
    const char* const c_defaults = "DefaultRingtone = ring.wav\nDefaultVideoProvider = Vid\n";

    TEST(BrandFeaturesTest, DefaultsAloneGiveNoSwitches)
    {
        const auto file = ParseIni(std::string("[Features]\n") + c_defaults);
        Brand::BrandFeatures features;
        features.Load(*file);

        EXPECT_TRUE(features.m_features.empty());
        EXPECT_EQ("ring.wav", features.m_defaultRingtone);
        EXPECT_EQ("Vid", features.m_defaultVideoProvider);
        // What counts as false here is an empty optional; a switch that is off would be a filled
        // optional and pass as true. The compulsory keys stay out of the switch map, so asking for
        // one gives nothing.
        EXPECT_FALSE(features.Get(L"DefaultRingtone"));
        EXPECT_FALSE(features.Get(L"Chat"));
    }

    TEST(BrandFeaturesTest, SwitchesReadAsBooleans)
    {
        // Digits, single letters and whole words are accepted, in differing letter case.
        const auto file =
            ParseIni("[Features]\nA = 1\nB = 0\nC = TRUE\nD = f\nE = T\nF = False\n" + std::string(c_defaults));
        Brand::BrandFeatures features;
        features.Load(*file);

        const std::map<std::wstring, bool> expected{{L"A", true},  {L"B", false}, {L"C", true},
                                                    {L"D", false}, {L"E", true},  {L"F", false}};
        EXPECT_EQ(expected, features.m_features);
        // Compared with a filled optional, because a plain EXPECT_FALSE would also accept a switch
        // that is missing.
        EXPECT_EQ(boost::optional<bool>(false), features.Get(L"B"));
        // Switch names are matched with case: the file has A, not a.
        EXPECT_FALSE(features.Get(L"a"));
    }

    TEST(BrandFeaturesTest, SwitchThatIsNoBooleanThrows)
    {
        // The quotes in the last value keep its leading blank, so the conversion gets a blank
        // before the 1 and refuses it.
        for (const char* value : {"yes", "", "2", "\" 1\""})
        {
            const auto file = ParseIni(std::string("[Features]\nChat = ") + value + "\n" + c_defaults);
            Brand::BrandFeatures features;
            EXPECT_THROW(features.Load(*file), Utils::IniFileItem::ConvertException) << value;
        }
    }

    TEST(BrandFeaturesTest, LoadFeatureToMapTakesTheDefaultForAnAbsentItem)
    {
        // Neither compulsory key is needed here, since the section is passed straight to
        // LoadFeatureToMap and Load is not called.
        const auto file = ParseIni("[Features]\nOn = 0\n");
        const Utils::IniFileSection& section = *file->SectionByName("Features");
        Brand::BrandFeatures features;
        features.LoadFeatureToMap(section, "Absent", true);
        features.LoadFeatureToMap(section, "Off", false);
        // The file's 0 beats the default true; defaults count for absent items alone.
        features.LoadFeatureToMap(section, "On", true);

        const std::map<std::wstring, bool> expected{{L"Absent", true}, {L"Off", false}, {L"On", false}};
        EXPECT_EQ(expected, features.m_features);
    }

    TEST(BrandFeaturesTest, MissingPiecesThrow)
    {
        const std::pair<const char*, const wchar_t*> cases[] = {
            {"[Other]\nA = 1\n", L"Section not found, name Features"},
            {"[Features]\nDefaultVideoProvider = V\n", L"Item not found, name DefaultRingtone"},
            {"[Features]\nDefaultRingtone = R\n", L"Item not found, name DefaultVideoProvider"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.second, LoadFailure<Brand::BrandFeatures>(c.first)) << c.first;

        const auto file = ParseIni("[Other]\nA = 1\n");
        Brand::BrandFeatures features;
        EXPECT_THROW(features.Load(*file), Utils::IniFile::SectionNotFound);
    }

    TEST(BrandPublishTest, ReadsTargetAndPort)
    {
        Brand::BrandPublish publish;
        EXPECT_EQ(5080u, publish.m_publishToPort);
        EXPECT_TRUE(publish.m_publishTo.empty());

        // The target keeps the file's Windows-1251 bytes.
        const auto file = ParseIni("[Publish]\nPublishTo = \"\xEF\xF3\xE1://host\"\nPublishToPort = 65000\n");
        // The quotes around the target belong to the ini syntax and do not reach the field.
        publish.Load(*file);
        EXPECT_EQ("\xEF\xF3\xE1://host", publish.m_publishTo);
        EXPECT_EQ(65000u, publish.m_publishToPort);
    }

    TEST(BrandPublishTest, PortConversion)
    {
        // The whole text must be a number that fits 32 bits: 4294967295 is the largest, and one
        // more throws instead of wrapping to 0. As 0 marks a failure in this table, port 0 itself
        // cannot be a case.
        const struct
        {
            const char* m_port;
            std::uint32_t m_expected; // 0: BadLexicalCast
        } cases[] = {
            {"5080", 5080}, {"+1", 1}, {"4294967295", 4294967295u}, {"70000x", 0}, {"", 0}, {"4294967296", 0},
        };
        for (const auto& c : cases)
        {
            const auto file = ParseIni(std::string("[Publish]\nPublishTo = t\nPublishToPort = ") + c.m_port + "\n");
            Brand::BrandPublish publish;
            if (c.m_expected == 0)
            {
                EXPECT_THROW(publish.Load(*file), BadLexicalCast) << c.m_port;
                continue;
            }
            publish.Load(*file);
            EXPECT_EQ(c.m_expected, publish.m_publishToPort) << c.m_port;
        }
    }

    TEST(BrandPublishTest, MissingPiecesThrow)
    {
        // The last case shows that the 5080 of a new record does not stand in for a port missing
        // from the file.
        const std::pair<const char*, const wchar_t*> cases[] = {
            {"[Other]\nA = 1\n", L"Section not found, name Publish"},
            {"[Publish]\nPublishToPort = 1\n", L"Item not found, name PublishTo"},
            {"[Publish]\nPublishTo = t\n", L"Item not found, name PublishToPort"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.second, LoadFailure<Brand::BrandPublish>(c.first)) << c.first;
    }
} // namespace
