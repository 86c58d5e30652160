/*
 * Writes brand INI files to disk, loads them with Brand::BrandConfig and checks the settings, the
 * brand choice, the placeholder substitution and the failures. BrandFile holds a complete valid
 * file, and a test changes just the part it is about before Make loads the result. Loading depends
 * on the operating system type, so a scoped override has to be alive before the configuration is
 * built. Missing sections and bad values surface as exceptions, while broken rules such as an
 * empty client id end the process and are checked by the death tests. The substitution functions
 * stay tied to the configuration, so later brand switches and reloads show through them.
 */
#include "Brand/BrandConfig.h"

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Brand/BrandTestFiles.h"
#include "Platform/OsVersionTestSeam.h"
#include "Support/FatalText.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Formats/JsonNode.h"
#include "Utils/Formats/Storagable.h"
#include "Utils/Text/LexicalCastV2.h"

namespace
{
    using BrandTest::Languages;
    using BrandTest::ThrownMessage;
    using Platform::OsVersionInfo;

    // A complete brand file as (section, body) pairs in the order loading reads them.
    class BrandFile
    {
    public:
        BrandFile()
        {
            // Three brands are listed but only Beta and Gamma have a section: Alpha takes its
            // values from "Brands", which also fills in what the other two leave out. Beta stands
            // first while Alpha is the default brand, so tests can tell "first listed" from
            // "default". Beta and Gamma share the country Here, which makes a lookup by that
            // country ambiguous.
            m_sections = {
                {"Subst", "ProgramAlias = Demo\nProgramName = Demo Phone\nCompanyName = Quill for <OS>\n"},
                {"Publish", "PublishTo = publish.host\nPublishToPort = 6000\n"},
                {"Features", "DefaultRingtone = ring.wav\nDefaultVideoProvider = Vid\nChat = 0\n"},
                {"Vistel", "Data = {\"App1\":{\"OpenURL\":\"open1\",\"ClientId\":\"id\\u00e91\","
                           "\"URLMac\":\"mac1\",\"MacAppName\":\"MacApp1\",\"URLWin\":\"win1\","
                           "\"WinAppPath\":\"C:\\\\App1\",\"WinAppPathSecondary\":\"D:\\\\App1\"},"
                           "\"App2\":{\"ClientId\":\"c2\"}}\n"},
                {"Common", "AnalyticsId = UA-1\nClientIdWin = win-id\nClientSecretWin = win-secret\n"
                           "ClientIdMac = mac-id\nClientSecretMac = mac-secret\n"},
                {"Brands", "LngList = " + Languages({"en", "de"}) +
                               "\nDefaultBrand = Alpha\nBrands = Beta;Alpha;Gamma\n"
                               "FeedbackUri = \"https://feedback/\xC3\xA9\"\nCallvaneGuideLink = \"https://guide\"\n"
                               "URIScheme = demo\nSyncLanguages = 1\nServiceWebUserSettings = u\n"
                               "ServiceWebPhoneSystem = p\nHasOldFaxTemplates = 0\nEmergencyAlert = 0\n"
                               "CountryName = Nowhere\nDataCollectionEnabled = 0\nDataCollectionPath = dc\n"
                               "BrandId = 1\nRedirectUri = r\nQMAppAvailable = 0\n"
                               "URLSupport = \"https://alpha/support\"\nURLForgotPassword = \"https://f\"\n"
                               "URLPlatformServer = \"https://platform\"\nURLUserGuide = \"https://guide\"\n"
                               "URLUpdateServer = \"https://update\"\nURLCtaJsonUpdate = \"https://cta\"\n"},
                {"Beta", "BrandId = 2\nCountryName = Here\nURLSupport = \"https://beta/support\"\nLngList = " +
                             Languages({"de"}) + "\n"},
                {"Gamma", "BrandId = 3\nCountryName = Here\nURIScheme = gamma\n"},
            };
        }

        // Replaces the section's body, or adds the section at the end.
        BrandFile& Set(const std::string& section, const std::string& body)
        {
            for (auto& s : m_sections)
            {
                if (s.first == section)
                {
                    // The section keeps its place in the file. The new body has to end with a
                    // newline, because neither Add nor Text puts one in.
                    s.second = body;
                    return *this;
                }
            }
            m_sections.emplace_back(section, body);
            return *this;
        }

        // An unknown name changes nothing. The loop stops right after the erase, since erasing
        // from the vector invalidates the iterator.
        BrandFile& Remove(const std::string& section)
        {
            for (auto it = m_sections.begin(); it != m_sections.end(); ++it)
            {
                if (it->first == section)
                {
                    m_sections.erase(it);
                    break;
                }
            }
            return *this;
        }

        // Drops the line that sets key in the section.
        BrandFile& RemoveLine(const std::string& section, const std::string& key)
        {
            for (auto& s : m_sections)
            {
                if (s.first != section)
                    continue;
                // The body is rebuilt from the lines that stay, each ending in a newline, so a
                // later Add starts on a line of its own.
                std::string kept;
                std::size_t begin = 0;
                while (begin < s.second.size())
                {
                    // For a last line without a newline, find returns npos; substr then takes the
                    // rest of the body, and begin moves to the end, which stops the loop.
                    const std::size_t end = s.second.find('\n', begin);
                    const std::string line = s.second.substr(begin, end - begin);
                    // The " = " is part of the match, hence the 3, so that removing "Brands" does
                    // not also remove a key that merely starts with that word.
                    if (line.compare(0, key.size() + 3, key + " = ") != 0)
                        kept += line + "\n";
                    begin = (end == std::string::npos) ? s.second.size() : end + 1;
                }
                s.second = kept;
            }
            return *this;
        }

        // Appends a line to the section's body.
        BrandFile& Add(const std::string& section, const std::string& line)
        {
            // A section that is not there is left out silently. Existing keys are not looked for:
            // adding one twice gives a file that the parser rejects, so changing a value takes
            // RemoveLine first.
            for (auto& s : m_sections)
            {
                if (s.first == section)
                    s.second += line + "\n";
            }
            return *this;
        }

        std::string Text() const
        {
            std::string text;
            for (const auto& s : m_sections)
                text += "[" + s.first + "]\n" + s.second;
            return text;
        }

    private:
        // A vector of pairs keeps the sections in file order, which a map would sort by name.
        std::vector<std::pair<std::string, std::string>> m_sections;
    };

    // The narrow settings of "Common" by key; the two paths are wide.
    std::map<std::string, std::string> CommonValues(const Brand::BrandCommon& common)
    {
        using C = Brand::BrandCommon;
        // Collecting the fields in one map lets a test compare all of them with a single expected
        // map.
        return BrandTest::NarrowFields(common, {{"AnalyticsId", &C::m_analyticsId},
                                                {"DefaultBrandId", &C::m_defaultBrandId},
                                                {"InitialCallingCode", &C::m_initialCallingCode},
                                                {"GAuthData", &C::m_gAuthData},
                                                {"PrinterDriverName", &C::m_printerDriverName},
                                                {"JabraAppKey", &C::m_jabraAppKey},
                                                {"JabraAppGuid", &C::m_jabraAppGuid},
                                                {"ClientId", &C::m_clientId},
                                                {"ClientSecret", &C::m_clientSecret}});
    }

    // What the fixture's "Common" gives on Windows: the defaults of the absent keys.
    const std::map<std::string, std::string> c_windowsCommon{
        {"AnalyticsId", "UA-1"},
        {"DefaultBrandId", ""},
        {"InitialCallingCode", "1"},
        {"GAuthData", ""},
        {"PrinterDriverName", "Quillmate Internet Fax"},
        {"JabraAppKey", ""},
        {"JabraAppGuid", ""},
        {"ClientId", "win-id"},
        {"ClientSecret", "win-secret"},
    };

    class BrandConfigTest : public BrandTest::TempDirTest
    {
    protected:
        // Both overloads write the text to a file and load it from there, so errors thrown by the
        // constructor reach the caller.
        std::unique_ptr<Brand::BrandConfig> Make(const BrandFile& file) { return Make(file.Text()); }
        std::unique_ptr<Brand::BrandConfig> Make(const std::string& text)
        {
            return std::make_unique<Brand::BrandConfig>(WriteFile(text));
        }
    };

    TEST_F(BrandConfigTest, LoadsTheWholeFileOnWindows)
    {
        // Without the override the constructor would see the machine's own system and end the
        // process, as LoadingOnThisMachineIsFatal shows.
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const std::wstring path = WriteFile(BrandFile().Text());
        const Brand::BrandConfig config(path);

        const Brand::BrandCommon& common = config.GetCommon();
        // The file sets neither path: the application path falls back to the ProgramAlias value,
        // and the data path follows it.
        EXPECT_EQ(L"Demo", common.m_appPath);
        EXPECT_EQ(L"Demo", common.m_appDataPath);
        EXPECT_EQ(c_windowsCommon, CommonValues(common));

        EXPECT_EQ("publish.host", config.GetPublish().m_publishTo);
        EXPECT_EQ(6000u, config.GetPublish().m_publishToPort);
        // The comparison is with an optional that holds false, so a result of boost::none would
        // fail: a feature set to 0 is known and off.
        EXPECT_EQ(boost::optional<bool>(false), config.GetFeatures().Get(L"Chat"));
        EXPECT_EQ("ring.wav", config.GetFeatures().m_defaultRingtone);

        // The file has the two UTF-8 bytes C3 A9, which have to arrive as the single wide
        // character U+00E9, without the quotes around the value.
        EXPECT_EQ(L"https://feedback/\u00E9", config.GetFeedbackUris());
        EXPECT_EQ(L"https://guide", config.GetCallvaneGuideUris());
        EXPECT_EQ((std::vector<std::string>{"Beta", "Alpha", "Gamma"}), config.GetBrandNames());
        ASSERT_TRUE(config.BrandIsSet());
        // After loading, the current brand is the first one listed, not the one named by
        // DefaultBrand.
        EXPECT_EQ("Beta", config.GetBrand().m_name);
        // Beta and Alpha both inherit "demo" from "Brands" and Gamma sets its own scheme, so three
        // brands give two entries: duplicates are dropped and the order of the brands is kept.
        EXPECT_EQ((std::vector<std::wstring>{L"demo", L"gamma"}), config.GetUriSchemes());

        EXPECT_EQ(L"Demo Phone", config.GetAppUserModelID());
        // CompanyName itself contains <OS>, so the value that comes out has been expanded as well.
        EXPECT_EQ(L"Quill for Windows", config.GetSubstFunc()(L"<CompanyName>"));
        EXPECT_EQ(L"https://beta/support #2", config.GetSubstFunc()(L"<URLSupport> #<BrandId>"));

        // The path is narrowed character by character, which is exact only while it is plain
        // ASCII.
        const std::string logged = "Brand path: " + std::string(path.begin(), path.end());
        EXPECT_THAT(BrandTest::DebugLogLines().Items(), ::testing::Contains(logged));
    }

    TEST_F(BrandConfigTest, ExternalAppsTakeTheRunningSystemsFields)
    {
        {
            // Each block has its own override and loads the same file again, because the fields
            // for the running system are picked while loading. Windows takes URLWin, WinAppPath
            // and WinAppPathSecondary; the Mac takes URLMac and MacAppName.
            const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
            const auto config = Make(BrandFile());
            const Brand::BrandConfig::ExternalAppData& data = config->GetVistelData();
            ASSERT_EQ(2u, data.size());
            const Brand::BrandExternalApp& app1 = data.at(L"App1");
            // The section name is that of the INI section, while the map's key is the name inside
            // the JSON.
            EXPECT_EQ("Vistel", app1.m_sectionName);
            EXPECT_EQ(L"open1", app1.m_openUrl);
            // The literal is split because a hex escape takes in every hex digit after it: joined,
            // the 1 would become part of \xA9.
            EXPECT_EQ("id\xC3\xA9"
                      "1",
                      app1.m_clientId);
            EXPECT_EQ(L"win1", app1.m_osUrl);
            EXPECT_EQ(L"C:\\App1", app1.m_appLocation);
            EXPECT_EQ(L"D:\\App1", app1.m_appLocationSecondary);

            // App2 has a ClientId only; the fields its JSON leaves out come back as empty strings.
            const Brand::BrandExternalApp& app2 = data.at(L"App2");
            EXPECT_EQ("Vistel", app2.m_sectionName);
            EXPECT_EQ(L"", app2.m_openUrl);
            EXPECT_EQ("c2", app2.m_clientId);
            EXPECT_EQ(L"", app2.m_osUrl);
        }
        {
            const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osMac);
            const auto config = Make(BrandFile());
            const Brand::BrandExternalApp& app1 = config->GetVistelData().at(L"App1");
            EXPECT_EQ(L"mac1", app1.m_osUrl);
            EXPECT_EQ(L"MacApp1", app1.m_appLocation);
            // The Mac has no second location: the WinAppPathSecondary value in the file must not
            // leak into this field.
            EXPECT_EQ(L"", app1.m_appLocationSecondary);
            EXPECT_EQ(L"open1", app1.m_openUrl);
        }
    }

    TEST_F(BrandConfigTest, ExternalAppSectionsWithoutData)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        // Three shapes of an optional section: one without a Data key, one with an empty Data
        // value and one with real data. The first two give an empty map instead of an error.
        const auto config = Make(BrandFile()
                                     .Set("QMW", "Other = 1\n")
                                     .Set("Murmel", "Data = \n")
                                     .Set("Lodestar", "Data = {\"L\":{\"OpenURL\":\"lo\"}}\n"));
        EXPECT_TRUE(config->GetQmwData().empty());
        EXPECT_TRUE(config->GetMurmelData().empty());
        ASSERT_EQ(1u, config->GetLodestarData().size());
        EXPECT_EQ("Lodestar", config->GetLodestarData().at(L"L").m_sectionName);
        EXPECT_EQ(L"lo", config->GetLodestarData().at(L"L").m_openUrl);

        // A section that is absent altogether gives an empty map too.
        const auto without = Make(BrandFile().Remove("Vistel"));
        EXPECT_TRUE(without->GetVistelData().empty());
    }

    TEST_F(BrandConfigTest, BadExternalAppDataThrowsTheTreeError)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        // The JSON breaks off after the colon, so it cannot be parsed.
        EXPECT_THROW(Make(BrandFile().Set("QMW", "Data = {\"a\":\n")), Utils::JsonNode::Error);
        // This text is well formed, but 1.5e400 lies beyond the largest double, about 1.8e308, and
        // is refused rather than turned into infinity.
        EXPECT_THROW(Make(BrandFile().Set("QMW", "Data = {\"a\":{\"OpenURL\":1.5e400}}\n")), Utils::JsonNode::Error);
    }

    TEST_F(BrandConfigTest, CommonSettings)
    {
        // The Mac is chosen so that the client id and secret have to come from the Mac keys,
        // though the file also holds the Windows ones.
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osMac);
        const std::map<std::string, std::string> given{
            {"InitialCallingCode", "44"}, {"PrinterDriverName", "Fax"}, {"DefaultBrandId", "9"},
            {"GAuthData", "g"},           {"JabraAppKey", "k"},         {"JabraAppGuid", "guid"},
        };
        BrandFile file;
        file.Add("Common", "AppPath = X");
        for (const auto& item : given)
            file.Add("Common", item.first + " = " + item.second);
        const auto config = Make(file);

        // Starting from the Windows values and overwriting only what should differ also checks
        // that AnalyticsId stays untouched.
        std::map<std::string, std::string> expected = c_windowsCommon;
        for (const auto& item : given)
            expected[item.first] = item.second;
        expected["ClientId"] = "mac-id";
        expected["ClientSecret"] = "mac-secret";
        const Brand::BrandCommon& common = config->GetCommon();
        EXPECT_EQ(expected, CommonValues(common));
        EXPECT_EQ(L"X", common.m_appPath);
        // AppDataPath is not set in this file and so follows the explicit AppPath.
        EXPECT_EQ(L"X", common.m_appDataPath);

        const auto both = Make(BrandFile().Add("Common", "AppPath = X").Add("Common", "AppDataPath = Y"));
        EXPECT_EQ(L"Y", both->GetCommon().m_appDataPath);

        // The default of AppPath is substituted with the base placeholders only.
        const auto alias = Make(BrandFile().Set("Subst", "ProgramAlias = <OS> app <BrandId>\nProgramName = n\n"));
        // <OS> is known at this point and becomes Mac, but <BrandId> belongs to a brand and stays
        // as text. The data path takes over the same result.
        EXPECT_EQ(L"Mac app <BrandId>", alias->GetCommon().m_appPath);
        EXPECT_EQ(L"Mac app <BrandId>", alias->GetCommon().m_appDataPath);
    }

    TEST_F(BrandConfigTest, MissingPiecesThrow)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        // Each file lacks one required piece, and the message has to name it. In the sixth case
        // most of "Brands" is gone, yet LngList is reported; once it is supplied, the seventh case
        // reports DefaultBrand. The two rows therefore also pin the order in which the keys are
        // read.
        const struct
        {
            BrandFile m_file;
            const wchar_t* m_message;
        } cases[] = {
            {BrandFile().Remove("Subst"), L"Section not found, name Subst"},
            {BrandFile().Remove("Publish"), L"Section not found, name Publish"},
            {BrandFile().Remove("Features"), L"Section not found, name Features"},
            {BrandFile().Remove("Common"), L"Section not found, name Common"},
            {BrandFile().Remove("Brands"), L"Section not found, name Brands"},
            {BrandFile().Set("Brands", "DefaultBrand = A\n"), L"Item not found, name LngList"},
            {BrandFile().Set("Brands", "LngList = " + Languages({"en"}) + "\n"), L"Item not found, name DefaultBrand"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.m_message, ThrownMessage<ESS::Exception>([&] { Make(c.m_file); }));

        // These two keys throw ItemNotFound, unlike a missing RedirectUri, which ends the process
        // in BrokenBrandsAreFatal.
        for (const char* key : {"FeedbackUri", "CallvaneGuideLink"})
        {
            EXPECT_EQ(L"Item not found, name " + std::wstring(key, key + std::strlen(key)),
                      ThrownMessage<Utils::IniFileSection::ItemNotFound>(
                          [&] { Make(BrandFile().RemoveLine("Brands", key)); }));
        }
    }

    TEST_F(BrandConfigTest, FileAndSyntaxErrorsThrow)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        // A path to a file that does not exist is an ordinary exception; only an empty path is
        // fatal.
        EXPECT_THROW(Brand::BrandConfig((m_dir / "absent.ini").wstring()), Utils::IStoragable::IoError);
        // Duplicate items and duplicate sections.
        EXPECT_THROW(Make(BrandFile().Add("Gamma", "BrandId = 4")), Utils::IniFileParseError);
        // The fixture already has a "Publish" section, so even an empty second one is an error.
        EXPECT_THROW(Make(BrandFile().Text() + "[Publish]\n"), Utils::IniFileParseError);
        EXPECT_THROW(Make(BrandFile().Add("Features", "Video = maybe")), Utils::IniFileItem::ConvertException);
        // The trailing x has to make the whole conversion fail, rather than the leading digits
        // being used. The same holds for the brand id 3x.
        EXPECT_THROW(Make(BrandFile().Set("Publish", "PublishTo = a\nPublishToPort = 70000x\n")), BadLexicalCast);
        EXPECT_THROW(Make(BrandFile().Set("Gamma", "BrandId = 3x\n")), BadLexicalCast);
        // Booleans in the fixture are written as 0 and 1; the word "on" is not accepted.
        EXPECT_THROW(Make(BrandFile().Set("Gamma", "SyncLanguages = on\n")), Utils::IniFileItem::ConvertException);
    }

    TEST_F(BrandConfigTest, ChoosingABrand)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const auto config = Make(BrandFile());
        const Brand::IBrandConfig::TSubstFn subst = config->GetSubstFunc();
        EXPECT_EQ(L"https://beta/support 2", subst(L"<URLSupport> <BrandId>"));

        // An id that matches wins over the country: id 3 with Nowhere gives Gamma, although
        // Nowhere is Alpha's country. With no id or an unknown one the country decides, but only
        // if exactly one brand has it; otherwise the default brand is taken. Gamma has no
        // URLSupport of its own, which is why its text mixes the shared address with the id 3.
        const struct
        {
            boost::optional<std::int64_t> m_id;
            const char* m_country;
            const char* m_brand;
            const wchar_t* m_substituted;
        } cases[] = {
            {boost::none, "Here", "Alpha", L"https://alpha/support 1"}, // two brands: the default one
            {std::int64_t(3), "Nowhere", "Gamma", L"https://alpha/support 3"},
            {boost::none, "Nowhere", "Alpha", L"https://alpha/support 1"}, // Alpha only
            {std::int64_t(2), "", "Beta", L"https://beta/support 2"},
            {std::int64_t(99), "Elsewhere", "Alpha", L"https://alpha/support 1"},
            {std::int64_t(99), "Nowhere", "Alpha", L"https://alpha/support 1"},
        };
        for (const auto& c : cases)
        {
            // The same configuration is switched again and again, so each case starts from the
            // brand that the previous one left.
            config->SetBrandByIdOrCountryName(c.m_id, c.m_country);
            EXPECT_EQ(c.m_brand, config->GetBrand().m_name) << c.m_country;
            // A function made before the switch follows it.
            EXPECT_EQ(c.m_substituted, subst(L"<URLSupport> <BrandId>")) << c.m_country;
        }
        // Switching changes the current brand only; the list and its order stay as loaded.
        EXPECT_EQ((std::vector<std::string>{"Beta", "Alpha", "Gamma"}), config->GetBrandNames());
    }

    TEST_F(BrandConfigTest, BrandPlaceholdersAreTakenLiterally)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osMac);
        // The value goes into Beta because that brand is current after loading, and the map shows
        // the current brand's values.
        const auto config = Make(BrandFile().Add("Beta", "URLUserGuide = \"<OS>/guide\""));
        const Brand::BrandSubst::SubstMap& map = config->SubstitutionStrings();
        EXPECT_EQ(L"<OS>/guide", map.at(L"<URLUserGuide>"));
        EXPECT_EQ(L"https://beta/support", map.at(L"<URLSupport>"));
        // Beta does not set this key, so the value is the one from "Brands".
        EXPECT_EQ(L"https://f", map.at(L"<URLForgotPassword>"));
        EXPECT_EQ(L"https://platform", map.at(L"<URLPlatformServer>"));
        EXPECT_EQ(L"https://update", map.at(L"<URLUpdateServer>"));
        EXPECT_EQ(L"https://cta", map.at(L"<URLCtaJsonUpdate>"));
        EXPECT_EQ(L"2", map.at(L"<BrandId>"));
        EXPECT_EQ(L"Mac", map.at(L"<OS>"));
        // In contrast to the brand's guide address above, <OS> inside a base value is already
        // expanded in the map.
        EXPECT_EQ(L"Quill for Mac", map.at(L"<CompanyName>"));
        // Nine of the entries are checked by name above; the count catches one that is added or
        // lost.
        EXPECT_EQ(11u, map.size());
        // <OS> sorts before <URLUserGuide>: it stays in the result.
        EXPECT_EQ(L"<OS>/guide", config->GetSubstFunc()(L"<URLUserGuide>"));
    }

    TEST_F(BrandConfigTest, SubstTrFuncPassesTheValueFunction)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const auto config = Make(BrandFile());
        const Brand::IBrandConfig::TSubstTrFn tr = config->GetSubstTrFunc();
        // The quotes show which parts pass through the value function: the replaced values do, the
        // text between them does not.
        const auto quote = [](const std::wstring& value) { return L"'" + value + L"'"; };
        EXPECT_EQ(L"'Demo Phone' on 'Windows'", tr(L"<ProgramName> on <OS>", quote));
        // With an empty value function the values are inserted unchanged.
        EXPECT_EQ(L"Demo Phone", tr(L"<ProgramName>", Brand::IBrandConfig::TValueFn()));
        EXPECT_EQ(L"plain", tr(L"plain", quote));
    }

    TEST_F(BrandConfigTest, LanguagesFollowTheCurrentBrand)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const auto config = Make(BrandFile());
        // Beta's own list has just "de". Alpha has no list and falls back to the common one with
        // "en" and "de", so the switch below changes both the count and the default.
        EXPECT_EQ(1u, config->GetLanguages().m_languages.size());
        EXPECT_EQ(L"de", config->GetLanguages().m_default);
        // The id matches a brand, so the empty country is of no account.
        config->SetBrandByIdOrCountryName(std::int64_t(1), "");
        EXPECT_EQ(2u, config->GetLanguages().m_languages.size());
        EXPECT_EQ(L"en", config->GetLanguages().m_default);
    }

    TEST_F(BrandConfigTest, LookupsByNameAndCountry)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const auto config = Make(BrandFile());
        const Brand::IBrandConfig& iface = *config;
        EXPECT_EQ(3, iface.GetBrand("Gamma").m_brandId);
        // Here fits both Beta and Gamma, and this lookup returns Gamma, the later one.
        // SetBrandByIdOrCountryName treats the same country as undecided and takes the default
        // brand, so the two calls cannot stand in for each other.
        EXPECT_EQ("Gamma", iface.GetBrandByCountry("Here").m_name);
        EXPECT_EQ("Alpha", iface.GetBrandByCountry("Nowhere").m_name);
        // No brand has this country, so the default brand is returned.
        EXPECT_EQ("Alpha", iface.GetBrandByCountry("Mars").m_name);
        // The lookups above leave the current brand alone.
        EXPECT_EQ("Beta", iface.GetBrand().m_name);
    }

    TEST_F(BrandConfigTest, LoadBrandsReplacesTheBrands)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const auto config = Make(BrandFile());
        const Brand::IBrandConfig::TSubstFn subst = config->GetSubstFunc();

        // The old Brands line is removed first, since a duplicate key would make the parser throw.
        // Beta keeps its section in this text but is no longer listed, so it must disappear.
        const auto file = BrandTest::ParseIni(
            BrandFile().RemoveLine("Brands", "Brands").Add("Brands", "Brands = Gamma;Alpha").Text());
        config->LoadBrands(*file);
        EXPECT_EQ((std::vector<std::string>{"Gamma", "Alpha"}), config->GetBrandNames());
        // A reload makes the first brand of the new list current, as the first load does, and the
        // function made earlier gives the new brand's id 3.
        EXPECT_EQ("Gamma", config->GetBrand().m_name);
        EXPECT_EQ(L"3", subst(L"<BrandId>"));
    }

    // A reload that fails leaves the brands as they were, current brand and
    // placeholders included, instead of a configuration without brands.
    TEST_F(BrandConfigTest, FailedLoadBrandsKeepsTheBrands)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const auto config = Make(BrandFile());
        // Alpha is made current because a fresh load would pick Beta. Had the failed reload reset
        // the choice, the checks below would see the difference.
        config->SetBrandByIdOrCountryName(std::int64_t(1), "");
        const Brand::IBrandConfig::TSubstFn subst = config->GetSubstFunc();

        // The failures come at different points, since a reload that fills the live brands one by
        // one would leave a different remainder each time.
        const std::string badFiles[] = {
            BrandFile().Set("Gamma", "BrandId = 3x\n").Text(),       // fails after two brands
            BrandFile().Set("Gamma", "SyncLanguages = on\n").Text(), // the same, a bad boolean
            BrandFile().RemoveLine("Brands", "DefaultBrand").Text(), // fails before the first
        };
        // The files are tried on one configuration in turn, so a partial change left by one
        // failure would show in the next round as well.
        for (const std::string& text : badFiles)
        {
            EXPECT_THROW(config->LoadBrands(*BrandTest::ParseIni(text)), ESS::Exception);
            EXPECT_EQ("Alpha", config->GetBrand().m_name);
            EXPECT_EQ((std::vector<std::string>{"Beta", "Alpha", "Gamma"}), config->GetBrandNames());
            EXPECT_EQ(3, config->GetBrand("Gamma").m_brandId);
            EXPECT_EQ(L"https://alpha/support 1", subst(L"<URLSupport> <BrandId>"));
            // Two languages are Alpha's count; Beta would give one.
            EXPECT_EQ(2u, config->GetLanguages().m_languages.size());
        }
    }

    TEST_F(BrandConfigTest, SubstitutionIsSafeDuringBrandSwitches)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        const auto config = Make(BrandFile());
        const Brand::IBrandConfig::TSubstFn subst = config->GetSubstFunc();

        // Every result is one brand's pair, never a mix of two.
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        // Only the reader writes to this vector, and the main thread looks at it after the join,
        // so it needs no lock.
        std::vector<std::wstring> bad;
        std::thread reader(
            [&]
            {
                while (!stop.load(std::memory_order_acquire))
                {
                    // Both placeholders are resolved in one call. A switch between the two
                    // replacements would give a mixture such as Beta's address with the id 1,
                    // which is what the comparison below looks for. Gamma is never chosen here, so
                    // two texts are valid.
                    const std::wstring text = subst(L"<URLSupport> <BrandId>");
                    if (text != L"https://beta/support 2" && text != L"https://alpha/support 1")
                        bad.push_back(text);
                    (void)config->GetBrand().m_name;
                    (void)config->GetLanguages();
                    // The counter only paces the switching loop and hands over no other data, so
                    // relaxed order is enough.
                    reads.fetch_add(1, std::memory_order_relaxed);
                }
            });
        // Switching goes on until the reader has read often enough, so the two
        // overlap however the threads are scheduled.
        const int readsBefore = reads.load(std::memory_order_relaxed);
        // The loop runs for at least 2000 switches and goes on until 2000 more reads are counted.
        // Even steps choose id 1, Alpha, and odd steps id 2, Beta, so each call changes the
        // current brand.
        for (int i = 0; i < 2000 || reads.load(std::memory_order_relaxed) - readsBefore < 2000; ++i)
            config->SetBrandByIdOrCountryName(std::int64_t(i % 2 == 0 ? 1 : 2), "");
        stop.store(true, std::memory_order_release);
        reader.join();
        // The first bad text is used only if there is one, since bad[0] does not exist in an empty
        // vector.
        EXPECT_TRUE(bad.empty()) << (bad.empty() ? std::string() : std::string(bad[0].begin(), bad[0].end()));
    }

    using BrandConfigDeathTest = BrandConfigTest;

    TEST_F(BrandConfigDeathTest, LoadingOnThisMachineIsFatal)
    {
        // The first check below has no override and relies on the machine's real system, so the
        // test makes sure that it runs on Linux.
        ASSERT_TRUE(Platform::OsVersion::IsOSLinux());
        const std::wstring path = WriteFile(BrandFile().Text());
        // Braces are needed: as a statement, the form with parentheses would declare a new
        // variable called path instead of loading the file.
        EXPECT_DEATH(Brand::BrandConfig{path}, FatalText("Unknown OS type."));
        // Dell ThinOS is neither of the two systems either.
        const Platform::OsVersion::ScopedOsTypeOverride thin(OsVersionInfo::osDellThin);
        EXPECT_DEATH(Brand::BrandConfig{path}, FatalText("Unknown OS type."));
    }

    TEST_F(BrandConfigDeathTest, EmptyPath)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        // An empty path breaks a precondition and ends the process, so it cannot be caught like
        // the IoError for a missing file.
        EXPECT_DEATH(Brand::BrandConfig{std::wstring()}, FatalText("!brandIniPath.empty()"));
    }

    TEST_F(BrandConfigDeathTest, CommonSettingsThatMustNotBeEmpty)
    {
        // The first two rows show that an absent AnalyticsId and an empty quoted one are treated
        // alike. The other four each leave out one credential of the running system while the
        // other system's pair is complete, so falling back to that pair would make the expected
        // failure vanish.
        const struct
        {
            OsVersionInfo::OsType m_os;
            const char* m_common;
            const char* m_fatal;
        } cases[] = {
            {OsVersionInfo::osWindows, "ClientIdWin = w\nClientSecretWin = s\n", "AnalyticsId for branding is not set"},
            {OsVersionInfo::osWindows, "AnalyticsId = \"\"\nClientIdWin = w\nClientSecretWin = s\n",
             "AnalyticsId for branding is not set"},
            {OsVersionInfo::osWindows, "AnalyticsId = a\nClientIdMac = m\nClientSecretMac = m\nClientSecretWin = s\n",
             "!m_clientId.empty()"},
            {OsVersionInfo::osWindows, "AnalyticsId = a\nClientIdWin = w\nClientIdMac = m\nClientSecretMac = m\n",
             "!m_clientSecret.empty()"},
            {OsVersionInfo::osMac, "AnalyticsId = a\nClientIdWin = w\nClientSecretWin = s\nClientSecretMac = m\n",
             "!m_clientId.empty()"},
            {OsVersionInfo::osMac, "AnalyticsId = a\nClientIdMac = m\nClientIdWin = w\nClientSecretWin = s\n",
             "!m_clientSecret.empty()"},
        };
        for (const auto& c : cases)
        {
            // The override lives for one round only, so the next row starts from its own system.
            const Platform::OsVersion::ScopedOsTypeOverride os(c.m_os);
            const std::wstring path = WriteFile(BrandFile().Set("Common", c.m_common).Text());
            EXPECT_DEATH(Brand::BrandConfig{path}, FatalText(c.m_fatal)) << c.m_common;
        }
    }

    TEST_F(BrandConfigDeathTest, BrokenBrandsAreFatal)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        // Gamma lists three languages while the common list has two, so the size check 3 <= 2
        // fails.
        const std::wstring path = WriteFile(BrandFile().Add("Gamma", "LngList = " + Languages({"a", "b", "c"})).Text());
        EXPECT_DEATH(Brand::BrandConfig{path},
                     FatalText("m_languages.m_languages.size() <= defaultLanguagesSize && \"Region "
                               "langList must be subarray of common langList\""));
        // The key is missing from "Brands" itself, so there is no shared value left for a brand to
        // fall back on.
        const std::wstring noKey = WriteFile(BrandFile().RemoveLine("Brands", "RedirectUri").Text());
        EXPECT_DEATH(Brand::BrandConfig{noKey}, FatalText("Brand item not found: RedirectUri"));
    }

    TEST_F(BrandConfigDeathTest, DefaultBrandThatIsNoBrandFailsWhenUsed)
    {
        const Platform::OsVersion::ScopedOsTypeOverride os(OsVersionInfo::osWindows);
        // Loading succeeds although no brand is called Ghost: the name is looked up only when a
        // choice falls back to the default, and the current brand after loading is simply the
        // first one listed.
        const auto config =
            Make(BrandFile().RemoveLine("Brands", "DefaultBrand").Add("Brands", "DefaultBrand = Ghost"));
        EXPECT_EQ("Beta", config->GetBrand().m_name);
        // No brand has the country Mars, which forces the fallback. The statement runs in a child
        // process, so the configuration here is still intact for the next check.
        EXPECT_DEATH(config->SetBrandByIdOrCountryName(boost::none, "Mars"),
                     FatalText("Brand not found in brands: Ghost"));
        EXPECT_DEATH(config->GetBrandByCountry("Mars"), FatalText("Brand not found in brands: Ghost"));
    }
} // namespace
