/*
 * Checks how Brand::BrandItems loads its brands from an ini file and finds them again by name,
 * country or id. BrandsSection writes a [Brands] section with the common values, tests append
 * sections named after single brands to override keys, and the fixture's Load parses the text and
 * fills m_items. A key is looked for in the brand's own section first and in [Brands] after that.
 * Broken input ends in an exception or, in the death tests, in a stop of the process whose message
 * is compared.
 */
#include "Brand/BrandItem.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Brand/BrandTestFiles.h"
#include "Support/FatalText.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Formats/JsonNode.h"
#include "Utils/Text/LexicalCastV2.h"

namespace
{
    using BrandTest::Languages;
    using BrandTest::ParseIni;

    // Every brand key, with the given list and default brand.
    std::string BrandsSection(const std::string& list, const std::string& defaultBrand = "Alpha",
                              const std::string& skipKey = "")
    {
        // The switches here are the opposite of those in a new BrandItem (SyncLanguages off, the
        // others on), so a switch that Load fails to set shows up. The texts read by TextKeys
        // differ from one another, so a field filled from the wrong key shows up too.
        const std::vector<std::pair<std::string, std::string>> keys{
            {"LngList", Languages({"en", "de", "fr"})},
            {"DefaultBrand", defaultBrand},
            {"Brands", list},
            {"URIScheme", "demo"},
            {"SyncLanguages", "0"},
            {"ServiceWebUserSettings", "users"},
            {"ServiceWebPhoneSystem", "phones"},
            {"HasOldFaxTemplates", "true"},
            {"EmergencyAlert", "T"},
            {"CountryName", "Nowhere"},
            {"DataCollectionEnabled", "1"},
            {"DataCollectionPath", "dc"},
            {"BrandId", "100"},
            {"RedirectUri", "redirect"},
            {"QMAppAvailable", "True"},
            {"URLSupport", "\"https://x/support\""},
            {"URLForgotPassword", "\"https://x/forgot\""},
            {"URLPlatformServer", "\"https://x/platform\""},
            {"URLUserGuide", "\"https://x/guide\""},
            {"URLUpdateServer", "\"https://x/update\""},
            {"URLCtaJsonUpdate", "\"https://x/cta\""},
        };
        std::string text = "[Brands]\n";
        for (const auto& key : keys)
        {
            // A test that names a key here gets a section without it, which is how the missing-key
            // cases are made.
            if (key.first != skipKey)
                text += key.first + " = " + key.second + "\n";
        }
        // The text ends with a line break, so callers can append a section header directly.
        return text;
    }

    // The text keys of a brand by key name.
    std::map<std::string, std::string> TextKeys(const Brand::BrandItem& brand)
    {
        using B = Brand::BrandItem;
        // Pairs key names with pointers to members, so one map comparison covers all these texts
        // and a mismatch prints the key it belongs to.
        return BrandTest::NarrowFields(brand, {{"URIScheme", &B::m_uriScheme},
                                               {"ServiceWebUserSettings", &B::m_serviceWebUserSettings},
                                               {"ServiceWebPhoneSystem", &B::m_serviceWebPhoneSystem},
                                               {"CountryName", &B::m_countryName},
                                               {"DefaultBrand", &B::m_defaultBrand},
                                               {"DataCollectionPath", &B::m_dataCollectionPath},
                                               {"RedirectUri", &B::m_redirectUri},
                                               {"URLSupport", &B::m_urlSupport},
                                               {"URLForgotPassword", &B::m_urlForgotPassword},
                                               {"URLPlatformServer", &B::m_urlPlatformServer},
                                               {"URLUserGuide", &B::m_urlUserGuide},
                                               {"URLUpdateServer", &B::m_urlUpdateServer},
                                               {"URLCtaJsonUpdate", &B::m_urlCtaJsonUpdate}});
    }

    // Holds one BrandItems for a whole test. Calling Load again works on the same m_items, so
    // tests that loop over cases also depend on a reload dropping the earlier brands.
    class BrandItemsTest : public ::testing::Test
    {
    protected:
        // Loaded as the configuration loads them: the common list first.
        void Load(const std::string& text)
        {
            m_file = ParseIni(text);
            // Must be set before m_items.Load, which checks the number of a brand's languages
            // against this list: three are allowed here, and a fourth stops the process.
            m_items.m_defaultLanguages = Brand::BrandLanguages(Languages({"en", "de", "fr"}));
            m_items.Load(*m_file);
        }

        std::unique_ptr<Utils::QtIniFile> m_file;
        Brand::BrandItems m_items;
    };

    TEST_F(BrandItemsTest, BrandWithoutSectionTakesEveryKeyFromBrands)
    {
        Load(BrandsSection("Alpha"));
        // GetBrand is overloaded: a name gives a reference and stops the process when unknown, an
        // unsigned id gives a pointer that may be null.
        const Brand::BrandItem& brand = m_items.GetBrand("Alpha");

        EXPECT_EQ("Alpha", brand.m_name);
        const std::map<std::string, std::string> expected{
            {"URIScheme", "demo"},
            {"ServiceWebUserSettings", "users"},
            {"ServiceWebPhoneSystem", "phones"},
            {"CountryName", "Nowhere"},
            {"DefaultBrand", "Alpha"},
            {"DataCollectionPath", "dc"},
            {"RedirectUri", "redirect"},
            {"URLSupport", "https://x/support"},
            {"URLForgotPassword", "https://x/forgot"},
            {"URLPlatformServer", "https://x/platform"},
            {"URLUserGuide", "https://x/guide"},
            {"URLUpdateServer", "https://x/update"},
            {"URLCtaJsonUpdate", "https://x/cta"},
        };
        EXPECT_EQ(expected, TextKeys(brand));
        EXPECT_FALSE(brand.m_syncLanguages);
        EXPECT_TRUE(brand.m_hasOldFaxTemplates);
        EXPECT_TRUE(brand.m_emergencyAlert);
        EXPECT_TRUE(brand.m_dataCollectionEnabled);
        EXPECT_TRUE(brand.m_qmAppAvailable);
        EXPECT_EQ(3u, brand.m_languages.m_languages.size());
        EXPECT_EQ(L"en", brand.m_languages.m_default);
        EXPECT_EQ(100, brand.m_brandId);
    }

    TEST_F(BrandItemsTest, OwnSectionOverridesOnlyWhatItHolds)
    {
        // The country keeps the file's Windows-1251 bytes.
        Load(BrandsSection("Alpha;Beta") +
             "[Beta]\nBrandId = 7\nCountryName = \xD0\xEE\xF1\xF1\xE8\xFF\nURLSupport = \"https://beta/s\"\n");
        const Brand::BrandItem& beta = m_items.GetBrand("Beta");

        EXPECT_EQ(7, beta.m_brandId);
        EXPECT_EQ("\xD0\xEE\xF1\xF1\xE8\xFF", beta.m_countryName);
        EXPECT_EQ("https://beta/s", beta.m_urlSupport);
        EXPECT_EQ("https://x/forgot", beta.m_urlForgotPassword);
        EXPECT_EQ("demo", beta.m_uriScheme);
        // Beta's values must not leak into a brand that has no section and shares the same
        // [Brands] values.
        EXPECT_EQ(100, m_items.GetBrand("Alpha").m_brandId);
        // The country is matched by its raw bytes, so the caller has to pass it in the file's
        // encoding.
        EXPECT_EQ("Beta", m_items.GetBrandByCountry("\xD0\xEE\xF1\xF1\xE8\xFF").m_name);
    }

    TEST_F(BrandItemsTest, BrandListSplitting)
    {
        // Splitting at semicolons drops empty pieces but neither trims blanks nor removes repeats.
        const struct
        {
            const char* m_list;
            std::vector<std::string> m_names;
        } cases[] = {
            {"A;;B;", {"A", "B"}},
            {"A; B", {"A", " B"}},
            {"A;A", {"A", "A"}},
            {"Solo", {"Solo"}},
        };
        for (const auto& c : cases)
        {
            // The default brand is A even for the list Solo. Load accepts that, because the
            // default is not looked up among the brands until somebody asks for it.
            Load(BrandsSection(c.m_list, "A") + "[B]\nBrandId = 2\n");
            EXPECT_EQ(c.m_names, m_items.m_brandNames) << c.m_list;
            // The names keep their repeats but the records do not: A;A gives two names and one
            // record.
            EXPECT_EQ(std::set<std::string>(c.m_names.begin(), c.m_names.end()).size(), m_items.m_brands.size());
            // Ends the test here on a null pointer, before the next line reads through it.
            ASSERT_NE(nullptr, m_items.m_pCurBrand);
            EXPECT_EQ(c.m_names.front(), m_items.m_pCurBrand->m_name);
        }
        // " B" finds no section of its own.
        Load(BrandsSection("A; B", "A") + "[B]\nBrandId = 2\n");
        // The blank is part of the name, so the id is the 100 of [Brands] and not the 2 of [B].
        EXPECT_EQ(100, m_items.GetBrand(" B").m_brandId);
    }

    TEST_F(BrandItemsTest, FirstListedIsCurrentWhateverTheDefault)
    {
        // Current and default brand are separate: Load makes the first listed brand current, while
        // GetDefaultBrand looks up the DefaultBrand name.
        Load(BrandsSection("Alpha;Beta", "Beta"));
        EXPECT_EQ("Alpha", m_items.m_pCurBrand->m_name);
        EXPECT_EQ("Beta", m_items.GetDefaultBrand().m_name);

        // Set and SetBrand both switch the current brand by name, and both stop the process on an
        // unknown one.
        m_items.Set("Beta");
        EXPECT_EQ("Beta", m_items.m_pCurBrand->m_name);
        m_items.SetBrand("Alpha");
        EXPECT_EQ("Alpha", m_items.m_pCurBrand->m_name);
    }

    TEST_F(BrandItemsTest, ReloadReplacesEverything)
    {
        Load(BrandsSection("Alpha;Beta"));
        // The suffix picks the lookup by id. Alpha and Beta both take 100 from [Brands], so either
        // may come back; the test needs just one record to hold on to.
        const Brand::BrandItems::BrandPtr kept = m_items.GetBrand(100u);
        ASSERT_TRUE(kept);

        Load(BrandsSection("Gamma"));
        EXPECT_EQ(std::vector<std::string>{"Gamma"}, m_items.m_brandNames);
        EXPECT_EQ(1u, m_items.m_brands.size());
        EXPECT_EQ("Gamma", m_items.m_pCurBrand->m_name);
        // A shared record outlives the reload.
        EXPECT_EQ(100, kept->m_brandId);
    }

    TEST_F(BrandItemsTest, LookupsBySharedCountryAndId)
    {
        // Aye and Bee share country and id. The list has Bee before Aye and the alphabet has Aye
        // before Bee, so the answers show which order a lookup follows. Dee has no section and
        // keeps Nowhere and 100.
        Load(BrandsSection("Cee;Bee;Aye;Dee", "Dee") + "[Aye]\nCountryName = Here\nBrandId = 5\n"
                                                       "[Bee]\nCountryName = Here\nBrandId = 5\n"
                                                       "[Cee]\nCountryName = There\nBrandId = -1\n");

        // When brands share a country, the two lookups differ: the record lookup returns the first
        // listed match, Bee, while the name lookup returns the default brand, Dee. With a single
        // match, as for There, both return Cee.
        EXPECT_EQ("Bee", m_items.GetBrandByCountry("Here").m_name);
        EXPECT_EQ("Dee", m_items.GetBrandNameByCountry("Here"));
        EXPECT_EQ("Cee", m_items.GetBrandNameByCountry("There"));
        EXPECT_EQ("Cee", m_items.GetBrandByCountry("There").m_name);
        // Countries are compared exactly, so a different case or a trailing blank is a miss, and a
        // miss gives the default brand.
        EXPECT_EQ("Dee", m_items.GetBrandByCountry("here").m_name);
        EXPECT_EQ("Dee", m_items.GetBrandByCountry("There ").m_name);
        EXPECT_EQ("Dee", m_items.GetBrandNameByCountry("Elsewhere"));

        // For a shared id the name lookup returns the first by name, Aye, while the pointer lookup
        // below returns the first listed, Bee. Code that mixes the two may get different brands.
        EXPECT_EQ("Aye", m_items.GetBrandNameById(5));
        ASSERT_TRUE(m_items.GetBrand(5u));
        EXPECT_EQ("Bee", m_items.GetBrand(5u)->m_name);
        EXPECT_EQ("Cee", m_items.GetBrandNameById(-1));
        // The id is widened without sign: the largest unsigned id is not -1.
        EXPECT_FALSE(m_items.GetBrand(4294967295u));
        // Unlike the country lookups, an unknown id does not lead to the default brand: the
        // pointer is null and the name is empty.
        EXPECT_FALSE(m_items.GetBrand(6u));
        EXPECT_EQ("", m_items.GetBrandNameById(6));
    }

    TEST_F(BrandItemsTest, UriSchemesSortedOnce)
    {
        Load(BrandsSection("A;B;C;D") + "[A]\nURIScheme = zeta\n[B]\nURIScheme = alpha\n[C]\nURIScheme = zeta\n"
                                        "[D]\nURIScheme = \"\"\n");
        // Four brands give three schemes: zeta is listed once although A and C both use it, and
        // the empty scheme of D is kept and sorts first.
        EXPECT_EQ((std::vector<std::wstring>{L"", L"alpha", L"zeta"}), m_items.GetUriSchemes());
    }

    TEST_F(BrandItemsTest, BrandIdConversion)
    {
        // Ids are signed 64-bit numbers that must take up the whole text. 9223372036854775807 is
        // the largest, and one more throws instead of wrapping.
        const struct
        {
            const char* m_id;
            bool m_ok;
            std::int64_t m_expected;
        } cases[] = {
            {"+42", true, 42}, {"-7", true, -7}, {"9223372036854775807", true, INT64_MAX}, {"12a", false, 0},
            {"", false, 0},    {" 1", false, 0}, {"9223372036854775808", false, 0},
        };
        for (const auto& c : cases)
        {
            // The quotes keep the leading blank of one case, which would otherwise be lost before
            // the conversion could refuse it.
            const std::string text = BrandsSection("Alpha") + "[Alpha]\nBrandId = \"" + c.m_id + "\"\n";
            if (!c.m_ok)
            {
                EXPECT_THROW(Load(text), BadLexicalCast) << c.m_id;
                continue;
            }
            Load(text);
            EXPECT_EQ(c.m_expected, m_items.GetBrand("Alpha").m_brandId) << c.m_id;
        }
    }

    TEST_F(BrandItemsTest, LoadingErrorsThrow)
    {
        EXPECT_EQ(L"Section not found, name Brands",
                  BrandTest::ThrownMessage<Utils::IniFile::SectionNotFound>([&] { Load("[Other]\nA = 1\n"); }));
        // DefaultBrand and Brands are read from [Brands] itself, so a missing one throws. A
        // missing key of a single brand, such as URIScheme, stops the process instead.
        EXPECT_EQ(L"Item not found, name DefaultBrand", BrandTest::ThrownMessage<Utils::IniFileSection::ItemNotFound>(
                                                            [&] { Load(BrandsSection("Alpha", "", "DefaultBrand")); }));
        EXPECT_EQ(L"Item not found, name Brands", BrandTest::ThrownMessage<Utils::IniFileSection::ItemNotFound>(
                                                      [&] { Load(BrandsSection("Alpha", "Alpha", "Brands")); }));
        // A bad value in the brand's own section is an error even though [Brands] holds a good
        // one; the fallback is for absent keys, not for unreadable ones.
        EXPECT_THROW(Load(BrandsSection("Alpha") + "[Alpha]\nSyncLanguages = yes\n"),
                     Utils::IniFileItem::ConvertException);
        // The JSON has no languages node, and the error of the JSON reader comes out of Load
        // unchanged.
        EXPECT_THROW(Load(BrandsSection("Alpha") + "[Alpha]\nLngList = {\"default\":\"en\"}\n"),
                     Utils::JsonNode::Error);
    }

    TEST_F(BrandItemsTest, BrandMayHaveAsManyLanguagesAsTheCommonListWhateverTheCodes)
    {
        // None of these codes is in the common list. They load because the check compares sizes, 3
        // <= 3, and not codes.
        Load(BrandsSection("Alpha") + "[Alpha]\nLngList = " + Languages({"x", "y", "z"}) + "\n");
        EXPECT_EQ(3u, m_items.GetBrand("Alpha").m_languages.m_languages.size());
    }

    TEST_F(BrandItemsTest, GetBrandItemPrefersTheBrandsOwnSection)
    {
        // These static lookups work on the parsed file alone and need no loaded BrandItems.
        const auto file = ParseIni(BrandsSection("Alpha") + "[Alpha]\nRedirectUri = own\n");
        EXPECT_EQ("own", Brand::BrandItem::GetBrandItemStr(*file, "Alpha", "RedirectUri"));
        // A brand without a section is no error here; the value comes from [Brands].
        EXPECT_EQ("redirect", Brand::BrandItem::GetBrandItemStr(*file, "Other", "RedirectUri"));
        // Alpha has a section but not this key, so the fallback works key by key and not section
        // by section.
        EXPECT_EQ("users", Brand::BrandItem::GetBrandItem(*file, "Alpha", "ServiceWebUserSettings").m_value);

        const auto noBrands = ParseIni("[Alpha]\nRedirectUri = own\n");
        // The fallback needs [Brands] to exist. Without that section the lookup throws, whereas a
        // key missing from an existing [Brands] stops the process.
        EXPECT_THROW(Brand::BrandItem::GetBrandItemStr(*noBrands, "Alpha", "URIScheme"),
                     Utils::IniFile::SectionNotFound);
    }

    TEST(BrandItemTest, NewRecordDefaults)
    {
        const Brand::BrandItem item;
        // Language syncing is the one switch among these that starts on.
        EXPECT_TRUE(item.m_syncLanguages);
        EXPECT_FALSE(item.m_dataCollectionEnabled);
        EXPECT_FALSE(item.m_hasOldFaxTemplates);
        EXPECT_FALSE(item.m_emergencyAlert);
        EXPECT_FALSE(item.m_qmAppAvailable);
        EXPECT_TRUE(item.m_languages.m_languages.empty());
    }

    using BrandItemsDeathTest = BrandItemsTest;

    // GoogleTest runs suites whose names end in DeathTest before the others, and the alias gives
    // the fixture such a name. EXPECT_DEATH runs its statement in a child process, so m_items in
    // this process is left untouched.
    TEST_F(BrandItemsDeathTest, KeyMissingFromBothPlaces)
    {
        // The keys stand for different kinds of value: plain text, JSON list, boolean and quoted
        // address. The message names the key that was not found.
        for (const char* key : {"URIScheme", "LngList", "QMAppAvailable", "URLCtaJsonUpdate"})
            EXPECT_DEATH(Load(BrandsSection("Alpha", "Alpha", key)),
                         FatalText(std::string("Brand item not found: ") + key));
    }

    TEST_F(BrandItemsDeathTest, BrokenListsAreFatal)
    {
        // Four languages against the three of the common list.
        EXPECT_DEATH(Load(BrandsSection("Alpha") + "[Alpha]\nLngList = " + Languages({"en", "de", "fr", "es"}) + "\n"),
                     FatalText("m_languages.m_languages.size() <= defaultLanguagesSize && \"Region langList must be "
                               "subarray of common langList\""));
        EXPECT_DEATH(Load(BrandsSection("Alpha", "")), FatalText("!m_defaultBrandName.empty()"));
        // A list of separators alone splits into no names at all, and loading refuses to go on
        // without a brand.
        EXPECT_DEATH(Load(BrandsSection(";;", "Alpha")), FatalText("No brands were specified."));
    }

    TEST_F(BrandItemsDeathTest, NameThatIsNoBrand)
    {
        // Loading with an unknown default brand succeeds; the stop comes at the first lookup that
        // needs it.
        Load(BrandsSection("Alpha", "Ghost"));
        EXPECT_DEATH(m_items.GetDefaultBrand(), FatalText("Brand not found in brands: Ghost"));
        // Brand names are matched with case, so alpha does not find Alpha.
        EXPECT_DEATH(m_items.Set("alpha"), FatalText("Brand not found in brands: alpha"));
        EXPECT_DEATH(m_items.SetBrand("Beta"), FatalText("Brand not found in brands: Beta"));
        EXPECT_DEATH(m_items.GetBrand(std::string("Beta")), FatalText("Brand not found in brands: Beta"));
        // No brands at all: the default brand is looked for.
        Brand::BrandItems empty;
        // Set by hand because nothing was loaded. The country matches no brand, so the lookup
        // turns to this name and stops on it.
        empty.m_defaultBrandName = "Ghost";
        EXPECT_DEATH(empty.GetBrandByCountry("Here"), FatalText("Brand not found in brands: Ghost"));
    }
} // namespace
