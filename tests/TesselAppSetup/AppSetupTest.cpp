/*
 * Starts the set-up mostly as a VDI module, which has no brand, and checks the data folder, the
 * options and the failures. Files and environment have to be in place before AppSetupInstanceSet,
 * which publishes the configuration and creates the data folder; options changed later go through
 * SetOption and are seen by the accessors that read them at each call. The log profile is the
 * exception, as it keeps its first values. Where an option is empty and a brand would be asked,
 * the process ends in an assertion, while malformed text raises an exception.
 */
#include "TesselAppSetup/AppSetup.h"

#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppSetupTestDir.h"
#include "AppUtils/AppConfig.h"
#include "AppUtils/AppPathsTestSeam.h"
#include "AppUtils/ResourcesRouter.h"
#include "Platform/OsVersionTestSeam.h"
#include "Support/FatalText.h"
#include "Support/OwnProcess.h"
#include "Support/ScopedPathLocale.h"
#include "TesselAppSetup/AppEnv.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"

// Each test is one process's start-up: the configuration and the set-up exist
// once per process. Options that a test varies are written through the
// configuration's shared values after the set-up, on the test's thread.

namespace
{
    namespace fs = boost::filesystem;
    using AppUtils::TesselAppMode;
    using Platform::OsVersionInfo;
    using TesselAppSetup::AppSetup;
    using TesselAppSetup::SslValidationMode;
    using TesselAppSetup::VdiMode;
    using testing::HasSubstr;

    using AppSetupTest = AppSetupTestDir;
    // A process can be set up only once: a second AppSetupInstanceSet ends at the assertion on
    // g_pAppSetup. Tests that shared a process would therefore stop each other.
    SONVALE_OWN_PROCESS_SUITE(AppSetupTest);
    SONVALE_OWN_PROCESS_SUITE(AppSetupSubFolderTest);

    // Writes through the option's pointer, so a const configuration can still be changed and the
    // set-up sees the new value. T is deduced from both arguments and must be the same in each,
    // which is why callers wrap a literal in std::string.
    template <class T> void SetOption(const AppUtils::AppConfig::Option<T>& option, const T& value)
    {
        *option.m_value = value;
    }

    // The tests call it after AppSetupInstanceSet, which is what publishes the configuration.
    const AppUtils::AppConfig& Cfg()
    {
        return AppUtils::AppConfigInstance();
    }

    TEST_F(AppSetupTest, PluginParametersGiveTheCitrixFolderAndNoBrand)
    {
        InitExe();
        // Read from the plug-in's folder, whatever the working directory.
        WriteFile("config.ini", "MaxLogsFiles = 7\r\n");

        AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(PluginParams());
        EXPECT_TRUE(TesselAppSetup::AppSetupInstanceInitialized());
        EXPECT_EQ(&setup, &TesselAppSetup::AppSetupInstance());
        // Shows that config.ini was read, since the profile's own default is 20.
        EXPECT_EQ(7, setup.GetLogProfile().MaxLogsFiles);

        EXPECT_FALSE(setup.BrandConfigAvailable());
        // The first folder belongs to the mode and the second to the VDI channel.
        const fs::path data = m_dataHome / "QmSpVdiModule" / "Citrix";
        EXPECT_EQ(setup.Paths().DataPath(), data);
        EXPECT_TRUE(fs::is_directory(data));
        // A VDI module without company and application name still lists them, as empty entries;
        // the report folder lies below the data folder.
        EXPECT_EQ(setup.Paths().ToString(), L"mode: VdiModule\ncompanyName: \nappName: \nappDataName: \ndataPath: " +
                                                data.wstring() + L"\nreportPath: " + (data / "CrashReports").wstring() +
                                                L"\n");
        // Written as it is, without a time stamp in front.
        const std::string pathsText = Utils::WstringToUtf8(setup.Paths().ToString());
        // The text either opens the log, right after the UTF-8 byte order mark, or starts a new
        // line after earlier output. A time stamp in front of it would fail both.
        EXPECT_THAT(ReadFile(DebugLog()),
                    testing::AnyOf(testing::StartsWith("\xEF\xBB\xBF" + pathsText), HasSubstr("\n" + pathsText)));

        // The environment takes its path from the set-up, so it can be asked only after it.
        const AppUtils::AppEnv& env = AppUtils::AppEnvInstance();
        EXPECT_EQ(env.m_dataPath, data);
        EXPECT_EQ(&env, &AppUtils::AppEnvInstance());
        EXPECT_EQ(AppUtils::CreateEnv()->m_dataPath, data);

        // Raised where the accessor is declared.
        EXPECT_DEATH(setup.BrandConfig(), FatalText("m_brandConfig") + ".* @ [^ ]*TesselAppSetup/AppSetup\\.h:");
        // The configuration exists by now too, yet the assertion on the set-up is the one
        // reported, so that check comes first.
        EXPECT_DEATH(TesselAppSetup::AppSetupInstanceSet(PluginParams()), FatalText("!g_pAppSetup"));
    }

    TEST_F(AppSetupTest, WithoutSetUpThereIsNothingToAsk)
    {
        InitExe();
        EXPECT_FALSE(TesselAppSetup::AppSetupInstanceInitialized());
        EXPECT_DEATH(TesselAppSetup::AppSetupInstance(), FatalText("g_pAppSetup"));
        // The environment has no assertion of its own here; it ends at the one of the set-up it
        // asks.
        EXPECT_DEATH(AppUtils::AppEnvInstance(), FatalText("g_pAppSetup"));
    }

    TEST_F(AppSetupTest, AnExistingConfigurationIsFatal)
    {
        InitExe();
        // Publishes a configuration without a set-up, the state that a failed start can also leave
        // behind.
        AppUtils::AppConfigInstanceSet(DefaultParams());
        EXPECT_DEATH(TesselAppSetup::AppSetupInstanceSet(PluginParams()),
                     FatalText("!AppUtils::AppConfigInstanceInitialized()"));
    }

    TEST_F(AppSetupTest, BadConfigurationPublishesNothing)
    {
        InitExe();
        WriteFile("config.ini", "MaxLogsFiles = many\r\n");
        // The number is converted while the configuration loads, so the error comes out of the
        // set-up call itself, before the set-up is published or a folder is created.
        EXPECT_THROW(TesselAppSetup::AppSetupInstanceSet(PluginParams()), BadLexicalCast);
        EXPECT_FALSE(TesselAppSetup::AppSetupInstanceInitialized());
        EXPECT_FALSE(fs::exists(m_dataHome));
    }

    TEST_F(AppSetupTest, RelativeResourceRootsLieInTheApplicationFolder)
    {
        InitExe();
        // Four entries for four cases: ":/brand" is kept as it is, " res " is trimmed and placed
        // below the application's folder, the empty one is dropped, and the absolute path stays
        // although nothing has to exist there.
        WriteFile("config.ini", "ResourcesPaths = :/brand; res ;;/opt/none/\r\n");
        fs::create_directories(m_dir / "res");
        WriteFile("res/x.ini", "x");

        TesselAppSetup::AppSetupInstanceSet(PluginParams());
        using Router = AppUtils::ResourcesRouter;
        // Only the res folder holds x.ini, so the answer proves that the relative root was joined
        // to the application's folder and not to the working directory.
        EXPECT_EQ(Router::Instance().GetPath("x.ini", Router::PathFilter::FileSystem).GetPath(),
                  m_dir / "res" / "x.ini");
        // The same roots again are harmless; others would be fatal.
        Router::Initialize({Utils::Path(":/brand"), Utils::Path(m_dir / "res"), Utils::Path("/opt/none/")});
    }

    // Under the "C" locale the path's own conversion throws for every
    // character outside ASCII; the set-up takes such folders as UTF-8.
    TEST_F(AppSetupTest, PluginFoldersOutsideAsciiUnderTheCLocale)
    {
        InitExe();
        const ScopedCPathLocale cLocale;
        // Without this the test could pass under a locale that converts the characters anyway.
        ASSERT_THROW(fs::path("\xc3\xa9").wstring(), std::runtime_error);
        // The data home has to be set before the set-up, which builds and creates the data folder
        // from it. It and the resource root below both have the two bytes C3 A9, one character in
        // UTF-8, so two separate conversions are tested.
        const fs::path dataHome = m_dir / "donn\xc3\xa9s";
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        WriteFile("config.ini", "ResourcesPaths = r\xc3\xa9s\r\n");
        fs::create_directories(m_dir / "r\xc3\xa9s");
        WriteFile("r\xc3\xa9s/x.ini", "x");

        const AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(PluginParams());
        const fs::path data = dataHome / "QmSpVdiModule" / "Citrix";
        EXPECT_EQ(setup.Paths().DataPath(), data);
        EXPECT_TRUE(fs::is_directory(data));
        using Router = AppUtils::ResourcesRouter;
        // Compares against a path built from the same bytes, so a root that was converted wrongly
        // would either miss the file or differ here.
        EXPECT_EQ(Router::Instance().GetPath("x.ini", Router::PathFilter::FileSystem).GetPath(),
                  m_dir / "r\xc3\xa9s" / "x.ini");
    }

    TEST_F(AppSetupTest, PlatformServerRecords)
    {
        InitExe();
        const AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(PluginParams());
        using Servers = AppSetup::PlatformServers;
        // Records are split at semicolons and then at equals signs, blanks and tabs are trimmed,
        // and empty parts are dropped. So "=A" leaves one part that serves as address and name,
        // and "B==C" leaves B and C. The order of the text is kept, as z, y, a shows, because the
        // first record is the default.
        const struct
        {
            std::string text;
            Servers servers;
        } cases[] = {
            {"A=B;C", {{"A", "B"}, {"C", "C"}}},
            {" a = b ;\tc ", {{"a", "b"}, {"c", "c"}}},
            {";=A;;B==C;", {{"A", "A"}, {"B", "C"}}},
            {"z;y=x;a", {{"z", "z"}, {"y", "x"}, {"a", "a"}}},
            {";;", {}},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.text);
            SetOption(Cfg().m_platformServer, c.text);
            EXPECT_EQ(setup.GetPlatformServersList(), c.servers);
            // An empty list has no front, and asking for its default would end the process; that
            // case has its own death test below.
            if (!c.servers.empty())
            {
                EXPECT_EQ(setup.GetDefaultPlatformServer(), c.servers.front().first);
            }
        }
        SetOption(Cfg().m_platformServer, std::string(";"));
        EXPECT_DEATH(setup.GetDefaultPlatformServer(), FatalText("vecUrls.size() > 0"));
    }

    // A bad PlatformServer value is data, not a broken invariant: the host
    // process must survive it.
    TEST_F(AppSetupTest, MalformedPlatformServerRecordThrows)
    {
        InitExe();
        const AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(PluginParams());
        // A record needs one or two parts that are not empty: "A=B=C" has three and "==" has none.
        // The bad record also stands behind a good one, to show that a valid start of the list
        // does not hide it.
        for (const std::string text : {"A=B=C", "ok;A=B=C", "A=B;=="})
        {
            SCOPED_TRACE(text);
            SetOption(Cfg().m_platformServer, text);
            try
            {
                setup.GetPlatformServersList();
                // Reached only when nothing was thrown, which would otherwise pass unnoticed.
                ADD_FAILURE() << "no exception";
            }
            catch (const AppSetup::BadPlatformServerRecord& e)
            {
                EXPECT_EQ(e.Message(), L"Incorrect platform url record in config/brand");
            }
            // For "ok;A=B=C" the first record alone would do, but the whole list is parsed before
            // the default is taken.
            EXPECT_THROW(setup.GetDefaultPlatformServer(), AppSetup::BadPlatformServerRecord);
        }
    }

    TEST_F(AppSetupTest, ConfigurationOverridesTheBrand)
    {
        InitExe();
        const AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(PluginParams());

        // Empty options fall back to the brand, which the VDI modes lack.
        EXPECT_DEATH(setup.UrlUpdateServer(), FatalText("m_brandConfig"));
        EXPECT_DEATH(setup.SyncLanguages(), FatalText("m_brandConfig"));
        EXPECT_DEATH(setup.DataCollectionPath(), FatalText("m_brandConfig"));
        EXPECT_DEATH(setup.GetPlatformServersList(), FatalText("m_brandConfig"));

        // With a value of its own the option is answered without a brand, so the call that ended
        // the process above now returns.
        SetOption(Cfg().m_urlUpdateServer, std::string("https://upd.example/"));
        EXPECT_EQ(setup.UrlUpdateServer(), "https://upd.example/");

        // The option holds UTF-8 and the accessor returns wide characters: the bytes D0 94, D0 B0
        // and D0 BD become U+0414, U+0430 and U+043D. True marks the path as configured.
        SetOption(Cfg().m_dataCollectionPath, std::string("/srv/\xD0\x94\xD0\xB0\xD0\xBD"));
        EXPECT_EQ(setup.DataCollectionPath(), std::make_pair(std::wstring(L"/srv/\u0414\u0430\u043D"), true));

        // Digits, whole words and a single letter are accepted, and capitals as in "T" and "False"
        // do not matter to them.
        const struct
        {
            std::string text;
            bool value;
        } flags[] = {{"true", true}, {"0", false}, {"T", true}, {"False", false}};
        for (const auto& f : flags)
        {
            SCOPED_TRACE(f.text);
            SetOption(Cfg().m_syncLanguages, f.text);
            SetOption(Cfg().m_dataCollectionEnabled, f.text);
            EXPECT_EQ(setup.SyncLanguages(), f.value);
            EXPECT_EQ(setup.DataCollectionEnabled(), f.value);
        }
        // Writing a bad text does nothing yet; the conversion fails when the flag is asked for.
        // "TRUE " carries a trailing blank, which is not trimmed here, unlike in the server
        // records.
        SetOption(Cfg().m_syncLanguages, std::string("yes"));
        SetOption(Cfg().m_dataCollectionEnabled, std::string("TRUE "));
        EXPECT_THROW(setup.SyncLanguages(), BadLexicalCast);
        EXPECT_THROW(setup.DataCollectionEnabled(), BadLexicalCast);

        SetOption(Cfg().m_quickDial, AppUtils::AppConfig::StringMap{{"1", "5551234"}});
        EXPECT_EQ(setup.QuickDial("1"), "5551234");
        // An unknown key gives an empty text and does not fall back to the brand, which would end
        // the process here.
        EXPECT_EQ(setup.QuickDial("2"), "");
    }

    TEST_F(AppSetupTest, SslValidationModeIsAnExactName)
    {
        InitExe();
        const AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(PluginParams());
        // The name must match exactly: other capitals, a leading blank or the number 1, though it
        // is the value of Forced, all give Default. A wrong text is no error here, unlike a bad
        // flag, so a typing mistake leaves the mode at Default.
        const struct
        {
            std::string text;
            SslValidationMode::EnumType mode;
        } cases[] = {
            {"Forced", SslValidationMode::Forced},   {"Disabled", SslValidationMode::Disabled},
            {"Default", SslValidationMode::Default}, {"forced", SslValidationMode::Default},
            {"FORCED", SslValidationMode::Default},  {" Forced", SslValidationMode::Default},
            {"", SslValidationMode::Default},        {"1", SslValidationMode::Default},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.text);
            SetOption(Cfg().m_platformSslCertValidationMode, c.text);
            EXPECT_EQ(setup.GetSslValidationMode(), SslValidationMode(c.mode));
        }
    }

    TEST_F(AppSetupTest, LogProfileTakesPositiveOptionsOnceAndKeepsThem)
    {
        InitExe();
        // Zero and a negative number count as not set, so 20 and 750 take their place, while 64 is
        // positive and stays.
        WriteFile("config.ini", "MaxLogsFiles = 0\r\nMaxLogsSizeMb = -3\r\nMinDiskSpaceToLogMb = 64\r\n");
        const AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(PluginParams());

        EXPECT_EQ(setup.GetLogProfile().ToString(),
                  L"MaxLogsFiles = 20\nMaxLogsSizeMb = 750\nMinDiskSpaceToLogMb = 64");
        // Both options change after the profile was first asked for. A profile built anew would
        // show 5 files, so the unchanged text proves that the first one is kept.
        SetOption(Cfg().m_maxLogsFiles, 5);
        SetOption(Cfg().m_minDiskSpaceToLogMb, 0);
        EXPECT_EQ(setup.GetLogProfile().ToString(),
                  L"MaxLogsFiles = 20\nMaxLogsSizeMb = 750\nMinDiskSpaceToLogMb = 64");
    }

    TEST_F(AppSetupTest, DellThinOsHasItsOwnRootAndLogProfile)
    {
        const fs::path prefix = m_dir / "thin";
        // Both overrides must be in force before the set-up picks its root, and the prefix moves
        // that root into the test's own folder, away from the real file system.
        const Platform::OsVersion::ScopedOsTypeOverride thin(OsVersionInfo::osDellThin);
        const AppUtils::ScopedThinOsRootPrefix rooted(prefix);
        InitExe();
        WriteFile("config.ini", "MaxLogsSizeMb = 100\r\nMaxLogsFiles = 0\r\n");
        const AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(PluginParams());

        const AppUtils::AppPaths& paths = setup.Paths();
        // This OS type has a fixed log folder as its root; the folders for mode and channel follow
        // below it as elsewhere.
        EXPECT_EQ(paths.DataPath(), prefix / "compat/linux/var/log/virerororoduva/" / "QmSpVdiModule" / "Citrix");
        EXPECT_TRUE(fs::is_directory(paths.DataPath()));
        // The usual data home must stay untouched, not merely unused for the final path.
        EXPECT_FALSE(fs::exists(m_dataHome));

        const TesselAppSetup::AppLogProfile profile = setup.GetLogProfile();
        // The zero falls back to 20 and the configured 100 is kept; 512 is what applies when the
        // option is not given.
        EXPECT_EQ(profile.MaxLogsFiles, 20);
        EXPECT_EQ(profile.MaxLogsSizeMb, 100);
        EXPECT_EQ(profile.MinDiskSpaceToLogMb, 512);
    }

    // The data sub-folder of a VDI module per mode, channel and OS type.
    struct SubFolderCase
    {
        TesselAppMode mode;
        VdiMode::EnumType vdi;
        OsVersionInfo::OsType os;
        const char* dataPath; // below the root
    };

    // GoogleTest finds this by its name in the type's namespace and uses it to describe a case;
    // without it a failure would show the raw bytes of the structure.
    void PrintTo(const SubFolderCase& c, std::ostream* os)
    {
        *os << c.dataPath << " on " << c.os;
    }

    // Joins the fixture's folders with a case as the parameter, so each row of the table runs as a
    // test of its own and can have its own set-up.
    class AppSetupSubFolderTest : public AppSetupTestDir, public testing::WithParamInterface<SubFolderCase>
    {
    };

    TEST_P(AppSetupSubFolderTest, DataFolder)
    {
        const SubFolderCase& c = GetParam();
        const fs::path prefix = m_dir / "thin";
        // Must stay alive to the end of the test, because the expected root below is worked out
        // under the pretended OS type as well.
        const Platform::OsVersion::ScopedOsTypeOverride os(c.os);
        const AppUtils::ScopedThinOsRootPrefix rooted(prefix);
        InitExe();

        const AppSetup& setup = TesselAppSetup::AppSetupInstanceSet(VdiParams(c.mode, c.vdi));
        // Only Dell ThinOS has a root of its own, so the result is dereferenced in that branch
        // alone; the other OS types, pretended ones included, use the test's data home.
        const fs::path root =
            Platform::OsVersion::IsOSDellThin() ? *AppUtils::GetOSSpecificRootAppDataDirectory(c.mode) : m_dataHome;
        EXPECT_EQ(setup.Paths().DataPath(), root / c.dataPath);
        EXPECT_TRUE(fs::is_directory(setup.Paths().DataPath()));
    }

    constexpr TesselAppMode c_sp = TesselAppMode::VdiModule;
    constexpr TesselAppMode c_app = TesselAppMode::VdiModuleLodestar;
    // "Universal" replaces the channel's name only when three things meet: the Lodestar mode,
    // VMware, and Linux or Windows. Changing any one of them gives the plain name, as the rows for
    // macOS, for the other mode and for Citrix show. NonActive adds no second folder, so the data
    // lies directly in the mode's own.
    const SubFolderCase c_subFolderCases[] = {
        {c_app, VdiMode::VMware, OsVersionInfo::osLinux, "QmAppVdiModule/Universal"},
        {c_app, VdiMode::VMware, OsVersionInfo::osWindows, "QmAppVdiModule/Universal"},
        // Dell ThinOS is not counted as Linux.
        {c_app, VdiMode::VMware, OsVersionInfo::osDellThin, "QmAppVdiModule/VMware"},
        {c_app, VdiMode::VMware, OsVersionInfo::osMac, "QmAppVdiModule/VMware"},
        {c_sp, VdiMode::VMware, OsVersionInfo::osLinux, "QmSpVdiModule/VMware"},
        {c_sp, VdiMode::VMware, OsVersionInfo::osWindows, "QmSpVdiModule/VMware"},
        {c_sp, VdiMode::VMware, OsVersionInfo::osDellThin, "QmSpVdiModule/VMware"},
        {c_app, VdiMode::Citrix, OsVersionInfo::osLinux, "QmAppVdiModule/Citrix"},
        {c_sp, VdiMode::NonActive, OsVersionInfo::osLinux, "QmSpVdiModule"},
    };

    // A new combination needs only a row in the table; its dataPath is given below the root, which
    // the test adds for the OS type.
    INSTANTIATE_TEST_SUITE_P(Modes, AppSetupSubFolderTest, testing::ValuesIn(c_subFolderCases));
}
