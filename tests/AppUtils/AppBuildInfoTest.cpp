/*
 * Checks how a version text is split into four numbers, how build records are turned into text,
 * and that the build's own constants reach AppBuildInfo. The version tests go from the parser's
 * exceptions to CheckAppVersion, which ends the process on the same errors. The text tests use
 * made-up records from Record, while the AppBuildInfo tests compare with values given at compile
 * time.
 */
#include "AppUtils/AppBuildInfo.h"

#include <array>
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "SourceHead.h"
#include "Utils/Text/LexicalCastV2.h"

namespace
{
    using Numbers = std::array<std::uint64_t, 4>;

    TEST(AppVersion, ParsesFourDottedNumbersDroppingEmptyPieces)
    {
        EXPECT_EQ(AppUtils::AppVersion("24.3.0.47527").Numbers(), (Numbers{24, 3, 0, 47527}));
        EXPECT_EQ(AppUtils::AppVersion("1..2.3.4").Numbers(), (Numbers{1, 2, 3, 4}));
        EXPECT_EQ(AppUtils::AppVersion(".1.2.3.4.").Numbers(), (Numbers{1, 2, 3, 4}));
    }

    TEST(AppVersion, WrongPieceCountThrowsBadParsedSize)
    {
        // With empty pieces dropped, "" and "...." yield no numbers at all, so they fail on the
        // count just as three or five pieces do.
        for (const std::string text : {"1.2.3", "1.2.3.4.5", "", "...."})
        {
            // The try is written out because both the type and the message matter: the conversion
            // error has its own handler ahead of the general ESS::Exception, so it cannot pass for
            // a count error.
            try
            {
                AppUtils::AppVersion{text};
                ADD_FAILURE() << "no exception for '" << text << "'";
            }
            catch (const BadLexicalCast&)
            {
                ADD_FAILURE() << "conversion error for '" << text << "'";
            }
            catch (const ESS::Exception& e)
            {
                EXPECT_EQ(e.Message(), L"Bad parsed size!") << text;
            }
        }
    }

    TEST(AppVersion, BadPieceThrowsTheConversionError)
    {
        // Four pieces each, so the count is right and the failure comes from converting the last
        // one; "4x" shows that trailing text is not ignored.
        EXPECT_THROW(AppUtils::AppVersion("1.2.3.x"), BadLexicalCast);
        EXPECT_THROW(AppUtils::AppVersion("1.2.3.4x"), BadLexicalCast);
    }

    // A ciBuildNumber of 0 makes the record a developer build in the tests below; another number,
    // such as 527, makes it a CI build.
    AppUtils::BuildInfo Record(std::int64_t ciBuildNumber, const std::string& jobPath)
    {
        AppUtils::BuildInfo info;
        info.ciJobPath = jobPath;
        info.buildHost = "builder7";
        info.ciBuildNumber = ciBuildNumber;
        info.ciServerUrl = "https://ci.example/";
        return info;
    }

    TEST(BuildInfoText, DeveloperBuildHasDevFormAndNoJobPage)
    {
        const auto dev = Record(0, "team/module");
        EXPECT_EQ(AppUtils::BuildEnvText(dev), "Dev:team/module@builder7");
        EXPECT_EQ(AppUtils::JenkinsUrlText(dev), "");
    }

    TEST(BuildInfoText, CiBuildHasCiFormAndJobPage)
    {
        const auto ci = Record(527, "team/module");
        EXPECT_EQ(AppUtils::BuildEnvText(ci), "CI:team/module.527@builder7");
        // Server address, "job/", job path, then the number: the address brings its own closing
        // slash.
        EXPECT_EQ(AppUtils::JenkinsUrlText(ci), "https://ci.example/job/team/module/527/");
        // Without a job path there is no page to point at.
        EXPECT_EQ(AppUtils::JenkinsUrlText(Record(527, "")), "");
    }

    // The values this build was configured with (the test's compile
    // definitions come from the same CMake cache variables).
    TEST(AppBuildInfo, ReportsThisBuildsConstants)
    {
        const auto& data = AppUtils::CurrentBuildInfo();
        const AppUtils::AppBuildInfo info;
        EXPECT_EQ(info.UserVersion(), SONVALE_TEST_VERSION);
        EXPECT_EQ(info.AppRevision(), std::to_string(SONVALE_TEST_REVISION));
        EXPECT_EQ(info.DevVersion(), SONVALE_TEST_VERSION "." + std::to_string(SONVALE_TEST_REVISION));
        // The revision is the fourth piece of the version, after the pieces of the user version.
        EXPECT_EQ(info.Version().Numbers()[3], std::uint64_t(SONVALE_TEST_REVISION));
        EXPECT_EQ(data.branch, SONVALE_TEST_BRANCH);
        EXPECT_EQ(data.appDisplayName, SONVALE_TEST_DISPLAY_NAME);
        EXPECT_EQ(data.appLongName, SONVALE_TEST_LONG_NAME);
        EXPECT_EQ(data.brandName, SONVALE_TEST_BRAND_NAME);
        EXPECT_EQ(data.ciServerUrl, SONVALE_TEST_CI_SERVER_URL);
        // A one-digit day may be padded with a space, so the first place of the day allows one.
        EXPECT_THAT(info.Timestamp(), testing::MatchesRegex("[A-Z][a-z][a-z] [ 0-9][0-9] [0-9]+ [0-9:]+"));
        // A checkout of its own gives the commit it is at; only a source tree
        // without one gets the placeholder.
        const std::string head = SONVALE_TEST_SOURCE_HEAD;
        EXPECT_EQ(data.commitId, head.empty() ? std::string(40, '0') : head);
    }

    TEST(AppBuildInfo, FullInfoWithoutTranslatorKeepsPlaceholders)
    {
        const auto& data = AppUtils::CurrentBuildInfo();
        const AppUtils::AppBuildInfo info;
        // The part both forms share; the argument of GetFullBuildInfo changes just the name and
        // brand ahead of it.
        const std::string tail = " ver. " + info.DevVersion() + " (build " + info.Timestamp() + " " + info.BuildEnv() +
                                 "; git " + data.branch + " " + data.commitId + ")";
        EXPECT_EQ(info.GetFullBuildInfo(true), "<ProgramName> (Brand: <BrandName>)" + tail);
        EXPECT_EQ(info.GetFullBuildInfo(false), data.appDisplayName + " (Brand: " + data.brandName + ")" + tail);
        EXPECT_EQ(info.AppName(), L"<ProgramName>");
        EXPECT_EQ(info.AppBrand(), L"<BrandName>");
        EXPECT_EQ(info.AppAlias(), L"<ProgramAlias>");
    }

    TEST(AppBuildInfoDeathTest, UnparsableVersionIsFatal)
    {
        // The parse error's own report follows the version in the message.
        EXPECT_DEATH(AppUtils::CheckAppVersion("24.3.0"),
                     ">>>\nCan't parse app version '24\\.3\\.0'; Exception \n>>>\nBad parsed size!\n<<<");
        // Four pieces this time, so the count passes and "r1" fails to convert; the pattern ends
        // at "Can't cast " and leaves the rest of that message open.
        EXPECT_DEATH(AppUtils::CheckAppVersion("24.3.0.r1"),
                     ">>>\nCan't parse app version '24\\.3\\.0\\.r1'; Exception \n>>>\nCan't cast ");
    }
}
