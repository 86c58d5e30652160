/*
 * Tests how application data and crash-report folders are derived from company, application and
 * data names, the running mode and a sub-folder, and which of them get created on disk. The
 * fixture points XDG_DATA_HOME into a temporary directory, so constructing AppPaths makes real
 * folders there, which the tests then inspect. Later cases swap that root for a non-ASCII one, for
 * one that cannot be created, or for the fixed Dell ThinOS roots, where overrides must be in place
 * before AppPaths is constructed.
 */
#include "AppUtils/AppPaths.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/AppPathsTestSeam.h"
#include "Platform/OsVersionTestSeam.h"
#include "Support/ScopedPathLocale.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Text/StringConv.h"

namespace
{
    namespace fs = boost::filesystem;
    using AppUtils::AppPaths;
    using AppUtils::TesselAppMode;
    using Platform::OsVersionInfo;

    // The user's generic data folder is <temp>/data for the test's life.
    class AppPathsTest : public testing::Test
    {
    protected:
        // m_root is built from m_dir, so m_dir has to stay declared before it.
        AppPathsTest() : m_root(m_dir.Path() / "data")
        {
            // The value is copied into m_old before SetDataHome runs, because setenv may
            // invalidate the pointer that getenv returned.
            const char* pOld = ::getenv("XDG_DATA_HOME");
            m_hadOld = pOld != nullptr;
            if (m_hadOld)
                m_old = pOld;
            SetDataHome(m_root);
        }

        // The environment is shared by the whole process, so the old state has to come back, or
        // later tests would resolve their folders under a deleted directory.
        ~AppPathsTest() override
        {
            if (m_hadOld)
                ::setenv("XDG_DATA_HOME", m_old.c_str(), 1);
            else
                ::unsetenv("XDG_DATA_HOME");
        }

        // The last argument makes setenv replace an existing value; with 0 a second call within a
        // test would have no effect.
        static void SetDataHome(const fs::path& path) { ::setenv("XDG_DATA_HOME", path.c_str(), 1); }

        ScopedTempDir m_dir;
        const fs::path m_root;

    private:
        // Kept apart from m_old so that a variable that was unset is unset again, rather than
        // restored as an empty string.
        bool m_hadOld = false;
        std::string m_old;
    };

    // Other characters are dropped without a substitute, letters outside ASCII included: in the
    // second case the two accented letters, the hyphen and the underscore vanish, leaving
    // "ncodeName1". Blanks are neither trimmed nor merged, but a tab does not count as a blank.
    TEST(AppPathsNames, PrepareFileNameKeepsOnlyBlanksAsciiDigitsAndLetters)
    {
        const struct
        {
            std::wstring input;
            std::wstring output;
        } cases[] = {
            {L"Acme, Inc.", L"Acme Inc"},
            {L"\u00dcn\u00efcode-Name_1", L"ncodeName1"},
            {L"   ", L"   "},
            {L" Ab9 ", L" Ab9 "},
            {L"a.b/c\\d:e\u0416\u00e9\t", L"abcde"},
            {L"", L""},
        };
        for (const auto& c : cases)
            EXPECT_EQ(AppPaths::PrepareFileName(c.input), c.output);
    }

    TEST(AppPathsNames, ModeNames)
    {
        EXPECT_EQ(AppUtils::ToString(TesselAppMode::Softphone), L"Softphone");
        EXPECT_EQ(AppUtils::ToString(TesselAppMode::Bridge), L"Bridge");
        EXPECT_EQ(AppUtils::ToString(TesselAppMode::VdiModule), L"VdiModule");
        EXPECT_EQ(AppUtils::ToString(TesselAppMode::VdiModuleLodestar), L"VdiModuleLodestar");
    }

    TEST(AppPathsNamesDeathTest, ModeOutsideTheFourHasNoName)
    {
        EXPECT_DEATH(AppUtils::ToString(static_cast<TesselAppMode>(4)), "AppExit, reason: bad value");
    }

    // Empty names add no path level, so the mode's folder sits directly under the root.
    // Construction creates the data folder, while the report folder is only named and stays
    // absent.
    TEST_F(AppPathsTest, PluginLayout)
    {
        const AppPaths paths(L"", L"", L"", TesselAppMode::VdiModule, L"Citrix");
        const fs::path data = m_root / "QmSpVdiModule" / "Citrix";
        EXPECT_EQ(paths.RootAppDataDirectory(), m_root);
        EXPECT_EQ(paths.DataPath(), data);
        EXPECT_EQ(paths.ReportPath(), data / "CrashReports");
        EXPECT_TRUE(fs::is_directory(data));
        EXPECT_FALSE(fs::exists(paths.ReportPath()));
        EXPECT_TRUE(paths.CanWorkWithoutWritingToDisk());
        EXPECT_EQ(paths.ToString(), L"mode: VdiModule\ncompanyName: \nappName: \nappDataName: \ndataPath: " +
                                        data.wstring() + L"\nreportPath: " + (data / "CrashReports").wstring() +
                                        L"\n");
    }

    // Softphone uses the base folder itself and drops the sub-folder; the other modes add their
    // own folder and then the sub-folder, if there is one. Only the two VDI modes report that they
    // can work without writing to disk.
    TEST_F(AppPathsTest, FoldersPerMode)
    {
        const fs::path base = m_root / "Acme" / "Phone";
        const struct
        {
            TesselAppMode mode;
            std::wstring subFolder;
            fs::path data;
            bool tolerant;
        } cases[] = {
            {TesselAppMode::Softphone, L"", base, false},
            {TesselAppMode::Softphone, L"Ignored", base, false},
            {TesselAppMode::Bridge, L"", base / "Bridge", false},
            {TesselAppMode::Bridge, L"Mapi32", base / "Bridge" / "Mapi32", false},
            {TesselAppMode::VdiModule, L"", base / "QmSpVdiModule", true},
            {TesselAppMode::VdiModule, L"VMware", base / "QmSpVdiModule" / "VMware", true},
            {TesselAppMode::VdiModuleLodestar, L"", base / "QmAppVdiModule", true},
            {TesselAppMode::VdiModuleLodestar, L"Citrix", base / "QmAppVdiModule" / "Citrix", true},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(AppUtils::ToString(c.mode) + L"/" + c.subFolder);
            const AppPaths paths(L"Acme", L"Phone", L"Phone", c.mode, c.subFolder);
            EXPECT_EQ(paths.DataPath(), c.data);
            EXPECT_EQ(paths.ReportPath(), c.data / "CrashReports");
            EXPECT_TRUE(fs::is_directory(c.data));
            EXPECT_FALSE(fs::exists(paths.ReportPath()));
            EXPECT_EQ(paths.CanWorkWithoutWritingToDisk(), c.tolerant);
        }
        // Checked after the loop, when every row has made its folders: the sub-folder given to
        // Softphone must not have been created by any of them.
        EXPECT_FALSE(fs::exists(base / "Ignored"));
    }

    // The object runs as Softphone, whose own data path ignores "Sub", yet the Bridge and VDI
    // forms still append it. A caller can thus find another mode's folders from any mode.
    TEST_F(AppPathsTest, PerModeFormsIgnoreTheCurrentMode)
    {
        const fs::path base = m_root / "Acme" / "Phone";
        const AppPaths paths(L"Acme", L"Phone", L"Phone", TesselAppMode::Softphone, L"Sub");
        EXPECT_EQ(paths.MainAppReportPath(), base / "CrashReports");
        EXPECT_EQ(paths.BridgeAppDataPath(), base / "Bridge" / "Sub");
        EXPECT_EQ(paths.BridgeAppReportPath(), base / "Bridge" / "Sub" / "CrashReports");
        EXPECT_EQ(paths.VdiAppDataPath(), base / "QmSpVdiModule" / "Sub");
        EXPECT_EQ(paths.VdiAppReportPath(), base / "QmSpVdiModule" / "Sub" / "CrashReports");
        EXPECT_EQ(paths.VdiLodestarAppDataPath(), base / "QmAppVdiModule" / "Sub");
        EXPECT_EQ(paths.VdiLodestarAppReportPath(), base / "QmAppVdiModule" / "Sub" / "CrashReports");

        const AppPaths noSub(L"Acme", L"Phone", L"Phone", TesselAppMode::VdiModule, L"");
        EXPECT_EQ(noSub.BridgeAppDataPath(), base / "Bridge");
        EXPECT_EQ(noSub.VdiLodestarAppReportPath(), base / "QmAppVdiModule" / "CrashReports");
    }

    // The base is company, application and data name in turn, with empty ones skipped. A data name
    // equal to the application name adds no second level, and the comparison uses filtered names:
    // "Ph.one" becomes "Phone", matches the data name "Phone", and gives "Acme Inc/Phone". A lone
    // ":" adds nothing, so the base is the root.
    TEST_F(AppPathsTest, BaseFolderFromTheNames)
    {
        const struct
        {
            std::wstring company;
            std::wstring app;
            std::wstring dataName;
            fs::path base;
            std::wstring shownNames; // companyName, appName, appDataName lines of ToString
        } cases[] = {
            {L"Acme", L"Phone", L"Phone", m_root / "Acme" / "Phone",
             L"companyName: Acme\nappName: Phone\nappDataName: Phone\n"},
            {L"Acme", L"Phone", L"Phone Data", m_root / "Acme" / "Phone" / "Phone Data",
             L"companyName: Acme\nappName: Phone\nappDataName: Phone Data\n"},
            {L"Acme, Inc.", L"Ph.one", L"Phone", m_root / "Acme Inc" / "Phone",
             L"companyName: Acme Inc\nappName: Phone\nappDataName: Phone\n"},
            {L"", L"Phone", L"", m_root / "Phone", L"companyName: \nappName: Phone\nappDataName: \n"},
            {L"", L"", L"Data", m_root / "Data", L"companyName: \nappName: \nappDataName: Data\n"},
            {L"Acme", L"", L"", m_root / "Acme", L"companyName: Acme\nappName: \nappDataName: \n"},
            {L"", L"", L":", m_root, L"companyName: \nappName: \nappDataName: \n"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.company + L"|" + c.app + L"|" + c.dataName);
            const AppPaths paths(c.company, c.app, c.dataName, TesselAppMode::Softphone, L"");
            EXPECT_EQ(paths.DataPath(), c.base);
            EXPECT_TRUE(fs::is_directory(c.base));
            EXPECT_THAT(paths.ToString(), testing::HasSubstr(c.shownNames));
        }
    }

    // A leading ":" marks the rest of the data name as a full path, used unfiltered as the base
    // for the mode's folders. Only its last element is shown as the data name, and the company and
    // application folders are created under the usual root all the same.
    TEST_F(AppPathsTest, ExplicitDataFolderStillMakesTheNamedFolders)
    {
        const fs::path explicitDir = m_dir.Path() / "elsewhere" / "My Data";
        const AppPaths paths(L"Acme", L"Phone", L":" + explicitDir.wstring(), TesselAppMode::Bridge, L"Mapi64");
        EXPECT_EQ(paths.DataPath(), explicitDir / "Bridge" / "Mapi64");
        EXPECT_TRUE(fs::is_directory(explicitDir / "Bridge" / "Mapi64"));
        EXPECT_TRUE(fs::is_directory(m_root / "Acme" / "Phone"));
        EXPECT_THAT(paths.ToString(), testing::HasSubstr(L"appDataName: My Data\n"));
        EXPECT_FALSE(fs::exists(m_root / "Acme" / "Phone" / "elsewhereMy Data"));
    }

    // Under the "C" locale the path's own conversion throws for every
    // character outside ASCII; folders and names convert as UTF-8 instead.
    TEST_F(AppPathsTest, FoldersOutsideAsciiUnderTheCLocale)
    {
        const ScopedCPathLocale cLocale;
        // Proves that the locale is in force. Without this the test could pass under a UTF-8
        // locale, where the path's own conversion would work and nothing would be tested.
        ASSERT_THROW(fs::path("\xc3\xa9").wstring(), std::runtime_error);

        const fs::path root = m_dir.Path() / "donn\xc3\xa9s";
        SetDataHome(root);
        const AppPaths plugin(L"", L"", L"", TesselAppMode::VdiModule, L"Citrix");
        const fs::path data = root / "QmSpVdiModule" / "Citrix";
        EXPECT_EQ(plugin.DataPath(), data);
        EXPECT_TRUE(fs::is_directory(data));
        // The expected text goes through Utf8ToWstring because data.wstring() would throw here, as
        // the assertion above shows.
        EXPECT_EQ(plugin.ToString(), L"mode: VdiModule\ncompanyName: \nappName: \nappDataName: \ndataPath: " +
                                         Utils::Utf8ToWstring(data.string()) + L"\nreportPath: " +
                                         Utils::Utf8ToWstring((data / "CrashReports").string()) + L"\n");

        // An explicit data folder and a sub-folder, both outside ASCII.
        const fs::path explicitDir = m_dir.Path() / "\xd0\xb4\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5";
        const AppPaths bridge(L"Acme", L"Phone", L":" + Utils::Utf8ToWstring(explicitDir.string()),
                              TesselAppMode::Bridge, L"\u00e9t\u00e9");
        // The wide sub-folder must land on disk as UTF-8 bytes: U+00E9 becomes C3 A9, so the three
        // characters turn into five bytes.
        EXPECT_EQ(bridge.DataPath(), explicitDir / "Bridge" / "\xc3\xa9t\xc3\xa9");
        EXPECT_TRUE(fs::is_directory(bridge.DataPath()));
        EXPECT_THAT(bridge.ToString(), testing::HasSubstr(L"appDataName: \u0434\u0430\u043d\u043d\u044b\u0435\n"));
    }

    // An unknown mode does not stop construction, which still makes the company and application
    // folders. The failure comes when a path that depends on the mode is asked for;
    // MainAppReportPath does not depend on it and keeps working.
    TEST_F(AppPathsTest, ModeOutsideTheFourHasNoFolders)
    {
        const AppPaths paths(L"Acme", L"Phone", L"Phone", static_cast<TesselAppMode>(7), L"Sub");
        EXPECT_TRUE(fs::is_directory(m_root / "Acme" / "Phone"));
        EXPECT_FALSE(paths.CanWorkWithoutWritingToDisk());
        // Both methods share one signature, so a list of member pointers runs the same check on
        // each.
        for (const auto& fn : {&AppPaths::DataPath, &AppPaths::ReportPath})
        {
            try
            {
                (paths.*fn)();
                // Reached only when the call returns normally. ADD_FAILURE records the failure
                // without throwing, so the handler below does not swallow it.
                ADD_FAILURE() << "no exception";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "Incorrect running mode.");
            }
        }
        EXPECT_EQ(paths.MainAppReportPath(), m_root / "Acme" / "Phone" / "CrashReports");
    }

    // The data folder's parent is a regular file: nothing below it can be made.
    TEST_F(AppPathsTest, VdiModesGoOnWithoutTheirFolders)
    {
        // A path that passes through a regular file fails with ENOTDIR whatever the user's rights
        // are, so the test also holds when run as root, where a read-only folder would not stop
        // creation.
        ScopedTempDir::WriteFile(m_dir.Path() / "file", "x");
        SetDataHome(m_dir.Path() / "file" / "data");
        for (const TesselAppMode mode : {TesselAppMode::VdiModule, TesselAppMode::VdiModuleLodestar})
        {
            const AppPaths paths(L"Acme", L"Phone", L"Data", mode, L"Citrix");
            EXPECT_FALSE(fs::exists(paths.DataPath()));
            // Two steps up remove "Citrix" and the mode's own folder, so one expected value serves
            // both modes. The paths are still computed in full although nothing exists on disk.
            EXPECT_EQ(paths.DataPath().parent_path().parent_path(),
                      m_dir.Path() / "file" / "data" / "Acme" / "Phone" / "Data");
        }
    }

    // The counterpart of the VDI case: with the same unusable root, the constructor itself throws.
    // The message names the company level, "data/Acme", not the deeper folders that would have
    // followed.
    TEST_F(AppPathsTest, StrictModesThrowWhenAFolderCannotBeMade)
    {
        ScopedTempDir::WriteFile(m_dir.Path() / "file", "x");
        SetDataHome(m_dir.Path() / "file" / "data");
        // The system's own wording for the error is used, so the expected message does not depend
        // on the platform's text for ENOTDIR.
        const boost::system::error_code notDir(ENOTDIR, boost::system::system_category());
        const std::string expected = "Unable to create path \"" + (m_dir.Path() / "file" / "data" / "Acme").string() +
                                     "\" with error " + std::to_string(ENOTDIR) + " \"" + notDir.message() + "\"";
        for (const TesselAppMode mode : {TesselAppMode::Softphone, TesselAppMode::Bridge})
        {
            try
            {
                const AppPaths paths(L"Acme", L"Phone", L"Data", mode, L"Sub");
                ADD_FAILURE() << "no exception";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_EQ(e.what(), expected);
            }
        }
    }

    TEST_F(AppPathsTest, DellThinOsRootsPerMode)
    {
        // Asked before any override is set: the system the tests run on has no special root, so
        // the result is empty.
        EXPECT_FALSE(AppUtils::GetOSSpecificRootAppDataDirectory(TesselAppMode::VdiModule));

        const Platform::OsVersion::ScopedOsTypeOverride thin(OsVersionInfo::osDellThin);
        const struct
        {
            TesselAppMode mode;
            const char* root;
        } cases[] = {
            {TesselAppMode::Softphone, "/compat/linux/var/log/virerororoduva/"},
            {TesselAppMode::Bridge, "/compat/linux/var/log/virerororoduva/"},
            {TesselAppMode::VdiModule, "/compat/linux/var/log/virerororoduva/"},
            {TesselAppMode::VdiModuleLodestar, "/compat/linux/var/log/rovudevevavu/"},
        };
        for (const auto& c : cases)
        {
            const auto root = AppUtils::GetOSSpecificRootAppDataDirectory(c.mode);
            // An assertion rather than an expectation, because the next line dereferences the
            // optional.
            ASSERT_TRUE(root);
            EXPECT_EQ(root->string(), c.root);
        }

        for (const auto osType : {OsVersionInfo::osWindows, OsVersionInfo::osMac, OsVersionInfo::osLinux})
        {
            // Nested inside the ThinOS override and hiding it for one iteration; with each of
            // these systems the result must be empty again.
            const Platform::OsVersion::ScopedOsTypeOverride other(osType);
            EXPECT_FALSE(AppUtils::GetOSSpecificRootAppDataDirectory(TesselAppMode::VdiModule)) << osType;
        }
    }

    TEST_F(AppPathsTest, DellThinOsLayoutStartsFromTheFixedRoot)
    {
        const fs::path prefix = m_dir.Path() / "thin";
        const Platform::OsVersion::ScopedOsTypeOverride thin(OsVersionInfo::osDellThin);
        // Puts the fixed root below the temporary directory, so that constructing AppPaths does
        // not create folders under the real "/compat".
        const AppUtils::ScopedThinOsRootPrefix rooted(prefix);

        const AppPaths plugin(L"", L"", L"", TesselAppMode::VdiModule, L"Citrix");
        // The trailing slash belongs to the expected value: Boost compares paths element by
        // element and counts it.
        const fs::path root = prefix / "compat/linux/var/log/virerororoduva/";
        EXPECT_EQ(plugin.RootAppDataDirectory(), root);
        EXPECT_EQ(plugin.DataPath(), root / "QmSpVdiModule" / "Citrix");
        EXPECT_EQ(plugin.ReportPath(), root / "QmSpVdiModule" / "Citrix" / "CrashReports");
        EXPECT_TRUE(fs::is_directory(plugin.DataPath()));

        const AppPaths lodestar(L"", L"", L"", TesselAppMode::VdiModuleLodestar, L"VMware");
        EXPECT_EQ(lodestar.DataPath(), prefix / "compat/linux/var/log/rovudevevavu/" / "QmAppVdiModule" / "VMware");
        EXPECT_TRUE(fs::is_directory(lodestar.DataPath()));

        // XDG_DATA_HOME still points to m_root, so its absence shows that the fixed root replaces
        // the user's data folder instead of being used beside it.
        EXPECT_FALSE(fs::exists(m_root));
    }
}
