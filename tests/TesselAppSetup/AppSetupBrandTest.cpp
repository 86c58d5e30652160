/*
 * Starts the process-wide set-up in the modes that load a brand and checks what it takes from the
 * brand file: folders, fallback values and the ways a bad start ends. A test calls InitExe, writes
 * brand.ini and at times config.ini, and then hands its parameters to AppSetupInstanceSet; the
 * files must be there first because the set-up reads them during that call. Afterwards the
 * accessors are asked, where a configuration value goes before the brand's. Exceptions stand for
 * bad data, and death tests match the text of a broken assertion.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "AppSetupTestDir.h"
#include "AppUtils/AppConfig.h"
#include "Brand/BrandConfig.h"
#include "Platform/OsVersionTestSeam.h"
#include "Support/FatalText.h"
#include "Support/OwnProcess.h"
#include "Support/ScopedPathLocale.h"
#include "TesselAppSetup/AppSetup.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "Utils/Formats/IniFile.h"

// The two modes that load a brand. The brand loads only on macOS and Windows,
// so these tests pretend to run on Windows, where "./" beside the
// application is a resource root.

namespace
{
    namespace fs = boost::filesystem;
    using AppUtils::TesselAppMode;
    using Platform::OsVersionInfo;
    using TesselAppSetup::AppSetup;
    using TesselAppSetup::AppSetupParams;
    using TesselAppSetup::BridgeType;

    // Three brands with the ids 1210, 2 and 3. Some values are odd on purpose: the company name
    // has a comma and a full stop that may not reach the folder name, the first server list has
    // stray blanks and a record without a name, Other has a record with two equals signs, and Bare
    // has an empty list. [Subst] and [Publish] must stay ahead of [Features], because one test
    // cuts the text there to lose both.
    const std::string c_brandIni =
        "[Subst]\r\n"
        "CompanyName=Acme, Inc.\r\n"
        "ProgramAlias=Phone\r\n"
        "[Publish]\r\n"
        "PublishTo=pub.example\r\n"
        "PublishToPort=5080\r\n"
        "[Features]\r\n"
        "DefaultRingtone=ring\r\n"
        "DefaultVideoProvider=video\r\n"
        "[Common]\r\n"
        "AppDataPath=Phone Data\r\n"
        "AnalyticsId=UA-1\r\n"
        "ClientIdWin=cid\r\n"
        "ClientSecretWin=secret\r\n"
        "[Brands]\r\n"
        "LngList={\"languages\":[{\"name\":\"English\",\"code\":\"en\",\"layout\":\"us\"}],\"default\":\"en\"}\r\n"
        "DefaultBrand=Main\r\n"
        "Brands=Main;Other;Bare\r\n"
        "FeedbackUri=feedback.example/\r\n"
        "CallvaneGuideLink=guide.example/\r\n"
        "URIScheme=acme\r\n"
        "SyncLanguages=0\r\n"
        "ServiceWebUserSettings=settings.example/\r\n"
        "ServiceWebPhoneSystem=system.example/\r\n"
        "HasOldFaxTemplates=0\r\n"
        "EmergencyAlert=0\r\n"
        "CountryName=US\r\n"
        "DataCollectionEnabled=1\r\n"
        "DataCollectionPath=/var/dc\r\n"
        "BrandId=1210\r\n"
        "RedirectUri=acme:login\r\n"
        "QMAppAvailable=0\r\n"
        "URLSupport=support.example/\r\n"
        "URLForgotPassword=forgot.example/\r\n"
        "URLPlatformServer= p1.example = P1 ;p2.example\r\n"
        "URLUserGuide=guide.example/\r\n"
        "URLUpdateServer=update.example/\r\n"
        "URLCtaJsonUpdate=cta.example/\r\n"
        "[Other]\r\n"
        "BrandId=2\r\n"
        "SyncLanguages=1\r\n"
        "DataCollectionEnabled=0\r\n"
        "DataCollectionPath=/var/other\r\n"
        "URLUpdateServer=other.example/\r\n"
        "URLPlatformServer=\"a=b=c\"\r\n"
        "[Bare]\r\n"
        "BrandId=3\r\n"
        "URLPlatformServer=\r\n";

    class AppSetupBrandTest : public AppSetupTestDir
    {
    protected:
        // Leaves the data name empty, so the data folder gets no part from it. The default of no
        // bridge type suits Softphone only; Bridge mode has to be given one, or the parameters'
        // own assertion ends the process.
        AppSetupParams BrandParams(TesselAppMode mode, const std::wstring& configPath,
                                   const boost::optional<BridgeType>& bridge = boost::none) const
        {
            return AppSetupParams(configPath, L"", mode, bridge, m_exe.parent_path());
        }

        // A member and not a local, so that the pretended OS type is in force before a test's
        // first step and until the fixture is gone. Without it these modes end in the assertion
        // that BrandModesEndInTheBrandsAssertion expects.
        const Platform::OsVersion::ScopedOsTypeOverride m_windows{OsVersionInfo::osWindows};
    };

    TEST_F(AppSetupBrandTest, SoftphoneTakesItsFoldersAndFallbacksFromTheBrand)
    {
        InitExe();
        WriteFile("brand.ini", c_brandIni);
        const AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(BrandParams(TesselAppMode::Softphone, L""));

        // Must stop the test on failure, since BrandConfig() without a brand ends the process
        // instead of returning.
        ASSERT_TRUE(setup.BrandConfigAvailable());
        EXPECT_EQ(setup.BrandConfig().GetBrand().m_name, "Main");
        // "Acme, Inc." loses its punctuation on the way to a folder name, while the AppDataPath
        // value "Phone Data" is used as it stands.
        const fs::path base = m_dataHome / "Acme Inc" / "Phone Data";
        EXPECT_EQ(setup.Paths().DataPath(), base);
        EXPECT_TRUE(fs::is_directory(base));

        // The brand's " p1.example = P1 ;p2.example" is split at the semicolon and trimmed; the
        // second record has no name, so its address serves as both.
        EXPECT_EQ(setup.GetPlatformServersList(),
                  (AppSetup::PlatformServers{{"p1.example", "P1"}, {"p2.example", "p2.example"}}));
        EXPECT_EQ(setup.GetDefaultPlatformServer(), "p1.example");
        EXPECT_FALSE(setup.SyncLanguages());
        EXPECT_TRUE(setup.DataCollectionEnabled());
        EXPECT_EQ(setup.UrlUpdateServer(), "update.example/");
        // The flag tells where the path came from: false for the brand, true for a configured
        // value.
        EXPECT_EQ(setup.DataCollectionPath(), std::make_pair(std::wstring(L"/var/dc"), false));

        // A configuration value wins over the brand's.
        *AppUtils::AppConfigInstance().m_syncLanguages.m_value = "1";
        *AppUtils::AppConfigInstance().m_platformServer.m_value = "own.example";
        // The brand says SyncLanguages=0 and lists p1.example first, so both answers can only come
        // from the options just written. The same set-up object gives them, which shows that the
        // options are read at each call.
        EXPECT_TRUE(setup.SyncLanguages());
        EXPECT_EQ(setup.GetDefaultPlatformServer(), "own.example");
    }

    // Under the "C" locale the path's own conversion throws for every
    // character outside ASCII; the brand file's path is taken as UTF-8.
    TEST_F(AppSetupBrandTest, BrandFileInAFolderOutsideAsciiUnderTheCLocale)
    {
        InitExe();
        const ScopedCPathLocale cLocale;
        // Proves that the locale is in force; if this conversion worked, the rest of the test
        // would show nothing.
        ASSERT_THROW(fs::path("\xc3\xa9").wstring(), std::runtime_error);
        WriteFile("config.ini", "ResourcesPaths = r\xc3\xa9s\r\n");
        fs::create_directories(m_dir / "r\xc3\xa9s");
        // The brand file lies only in this folder, so the brand can load only if the configured
        // root was converted correctly.
        WriteFile("r\xc3\xa9s/brand.ini", c_brandIni);

        const AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(BrandParams(TesselAppMode::Softphone, L""));
        ASSERT_TRUE(setup.BrandConfigAvailable());
        EXPECT_EQ(setup.BrandConfig().GetBrand().m_name, "Main");
        EXPECT_TRUE(fs::is_directory(m_dataHome / "Acme Inc" / "Phone Data"));
    }

    TEST_F(AppSetupBrandTest, FallbacksFollowTheCurrentBrand)
    {
        InitExe();
        WriteFile("brand.ini", c_brandIni);
        TesselAppSetup::AppSetupInstanceSet(BrandParams(TesselAppMode::Softphone, L""));
        // The brand is switched through the process-wide set-up, as its users do.
        AppSetup& setup = TesselAppSetup::AppSetupInstance();
        // 2 is the BrandId of [Other]; the country name is left empty because the id decides here.
        setup.BrandConfig().SetBrandByIdOrCountryName(std::int64_t(2), "");

        EXPECT_EQ(setup.UrlUpdateServer(), "other.example/");
        EXPECT_TRUE(setup.SyncLanguages());
        EXPECT_FALSE(setup.DataCollectionEnabled());
        EXPECT_EQ(setup.DataCollectionPath(), std::make_pair(std::wstring(L"/var/other"), false));
        // A bad record of the brand is reported as data, like one of the configuration.
        EXPECT_THROW(setup.GetPlatformServersList(), AppSetup::BadPlatformServerRecord);

        setup.BrandConfig().SetBrandByIdOrCountryName(std::int64_t(3), "");
        // An empty list is a valid answer for the list itself; only the question for its first
        // entry breaks an assertion.
        EXPECT_TRUE(setup.GetPlatformServersList().empty());
        EXPECT_DEATH(setup.GetDefaultPlatformServer(), FatalText("vecUrls.size() > 0"));
    }

    TEST_F(AppSetupBrandTest, FailedSetUpKeepsTheConfigurationAndCannotBeRetried)
    {
        InitExe();
        // Drops [Subst] and [Publish], so the file exists and can be read but lacks sections that
        // the brand needs.
        WriteFile("brand.ini", c_brandIni.substr(c_brandIni.find("[Features]")));
        const AppSetupParams params = BrandParams(TesselAppMode::Bridge, L"", BridgeType(BridgeType::Mapi32));
        // The checks after this show the order of the start: the configuration is published first,
        // then the brand is loaded, and the data folder is created later still. A failure in the
        // middle therefore leaves the configuration behind, and a second attempt ends at the
        // assertion that none exists yet.
        EXPECT_THROW(TesselAppSetup::AppSetupInstanceSet(params), Utils::IniFile::SectionNotFound);
        EXPECT_FALSE(TesselAppSetup::AppSetupInstanceInitialized());
        EXPECT_TRUE(AppUtils::AppConfigInstanceInitialized());
        EXPECT_FALSE(fs::exists(m_dataHome));
        EXPECT_DEATH(TesselAppSetup::AppSetupInstanceSet(params),
                     FatalText("!AppUtils::AppConfigInstanceInitialized()"));
    }

    TEST_F(AppSetupBrandTest, BridgeDataFolderIsItsTypeBelowItsDataName)
    {
        InitExe();
        WriteFile("brand.ini", c_brandIni);
        // Built without BrandParams, which has no way to pass a data name.
        const AppSetupParams params(L"", L"Bridge Data", TesselAppMode::Bridge, BridgeType(BridgeType::Mapi32),
                                    m_exe.parent_path());
        const AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(params);

        // From the root down: company, the brand's AppDataPath, the data name of the parameters, a
        // fixed "Bridge", and the name of the type.
        const fs::path data = m_dataHome / "Acme Inc" / "Phone Data" / "Bridge Data" / "Bridge" / "Mapi32";
        EXPECT_EQ(setup.Paths().DataPath(), data);
        EXPECT_TRUE(fs::is_directory(data));
    }

    TEST_F(AppSetupBrandTest, MissingBrandFileIsFatal)
    {
        InitExe();
        // BridgeType::None is still a value, so it satisfies the rule that Bridge mode has a type,
        // and the start gets as far as the absent brand file.
        EXPECT_DEATH(
            TesselAppSetup::AppSetupInstanceSet(BrandParams(TesselAppMode::Bridge, L"", BridgeType(BridgeType::None))),
            FatalText("path.Exists() && \"Brand config file does not exist\""));
    }

    TEST_F(AppSetupBrandTest, SoftphoneNeedsItsCustomConfiguration)
    {
        InitExe();
        // With the brand in place, the custom.ini that was not written is what stops the start.
        WriteFile("brand.ini", c_brandIni);
        EXPECT_DEATH(TesselAppSetup::AppSetupInstanceSet(BrandParams(TesselAppMode::Softphone, L"custom.ini")),
                     "Failed to load custom config: ");
    }

    // On the real OS type only the VDI modes can start.
    using AppSetupBrandOnLinuxTest = AppSetupTestDir;
    SONVALE_OWN_PROCESS_SUITE(AppSetupBrandTest);
    SONVALE_OWN_PROCESS_SUITE(AppSetupBrandOnLinuxTest);

    TEST_F(AppSetupBrandOnLinuxTest, BrandModesEndInTheBrandsAssertion)
    {
        InitExe();
        WriteFile("brand.ini", c_brandIni);
        // Names the application's folder as a resource root, so that brand.ini is found and the
        // start ends at the OS type and not at a missing brand file.
        WriteFile("config.ini", "ResourcesPaths = ./\r\n");
        const AppSetupParams params(L"", L"", TesselAppMode::Bridge, BridgeType(BridgeType::None), m_exe.parent_path());
        EXPECT_DEATH(TesselAppSetup::AppSetupInstanceSet(params), FatalText("Unknown OS type."));
    }
}
