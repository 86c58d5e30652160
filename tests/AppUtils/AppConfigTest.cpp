/*
 * Builds an AppConfig from files written to a temporary folder and compares its options, raw
 * values and dump with what the file says. The cases follow a text through three stages: reading
 * and conversion, lookup by raw key, and writing out by ToString or DumpConfigToFile. Defaults are
 * held against a stored reference dump. Later cases settle which file is read, and a parameterised
 * suite pairs malformed files with the exception type and message they cause.
 */
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppConfigTestDir.h"
#include "AppUtils/AppConfig.h"
#include "Support/FatalText.h"
#include "Support/OwnProcess.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Formats/Storagable.h"

// Every case builds one configuration: the process allows one (ctest runs
// each case in a process of its own; read-backs run in death-test children).

namespace
{
    using AppUtils::AppConfig;
    using AppUtils::AppConfigParams;
    using testing::HasSubstr;
    using testing::Not;

    using AppConfigFileTest = AppConfigTestDir;

    // The bytes 0x80 to 0xFF, each once.
    std::string HighBytes()
    {
        std::string bytes;
        for (int b = 0x80; b <= 0xFF; ++b)
            bytes.push_back(static_cast<char>(b));
        return bytes;
    }

    // "Логи" in Windows-1251 and as wide text.
    const std::string c_logsCp1251 = "\xCB\xEE\xE3\xE8";
    const std::wstring c_logsWide = L"\u041B\u043E\u0433\u0438";

    // The lines of text that begin with key and " = ".
    std::vector<std::string> LinesOf(const std::string& text, const std::string& key)
    {
        std::vector<std::string> res;
        std::size_t pos = 0;
        while (pos < text.size())
        {
            // Without a final newline end is npos; end - pos is then very large and substr stops
            // at the end of the text.
            const std::size_t end = text.find('\n', pos);
            const std::string line = text.substr(pos, end - pos);
            // The " = " is part of the match, so a longer key that begins with the same letters is
            // not taken; 3 is its length.
            if (line.compare(0, key.size() + 3, key + " = ") == 0)
                res.push_back(line);
            pos = (end == std::string::npos) ? text.size() : end + 1;
        }
        return res;
    }

    SONVALE_OWN_PROCESS_SUITE(AppConfigFileTest);

    TEST_F(AppConfigFileTest, WithoutFileTheDumpIsTheGoldenText)
    {
        InitExe();
        const std::string golden = ReadFile(APPCONFIG_DEFAULT_DUMP);
        // Guards the reference itself: with a missing or cut-off file the comparisons below would
        // say nothing useful.
        ASSERT_EQ(242, std::count(golden.begin(), golden.end(), '\n'));

        const AppConfig cfg(DefaultParams());
        EXPECT_EQ(golden, cfg.ToString());
        // An empty name stands for "config.ini" beside the executable, as the next check shows.
        ASSERT_TRUE(cfg.DumpConfigToFile(""));
        EXPECT_EQ(golden, ReadFile(m_dir / "config.ini"));
    }

    TEST_F(AppConfigFileTest, FileOfCommentsOnlyKeepsEveryDefault)
    {
        InitExe();
        // The block comment spans two lines, and both values in it are malformed, so reading them
        // by mistake would throw.
        WriteFile("config.ini", "// LogToFile = Nothing\r\n\r\n/* UiDpiScale = abc\r\nQuickDial = a */\r\n");

        const AppConfig cfg(DefaultParams());
        EXPECT_EQ(ReadFile(APPCONFIG_DEFAULT_DUMP), cfg.ToString());
        EXPECT_FALSE(cfg.GetRawValue("LogToFile"));
        EXPECT_FALSE(cfg.GetRawValue("QuickDial"));
    }

    TEST_F(AppConfigFileTest, ValuesAreTakenInTheirAcceptedForms)
    {
        InitExe();
        // One line per form: a boolean word and a letter, a minus that wraps in an unsigned type,
        // a map, an empty value, text with and without quotes, signs, and "//" inside quotes,
        // where it does not start a comment.
        WriteFile("config.ini", "LogToCout = TRUE\r\n"
                                "LogFileOpen = t\r\n"
                                "MmsBubbleWidth = -1\r\n"
                                "CommandServerPort = 65535\r\n"
                                "QuickDial = a = 1; b = 2\r\n"
                                "OpusParams =\r\n"
                                "PlatformSslCertValidationMode = Forced\r\n"
                                "LogToFile = \"Logs2\"\r\n"
                                "UiDpiScale = 1.5\r\n"
                                "ShowToastsMs = -5\r\n"
                                "SndAmpSpk = +7\r\n"
                                "PlatformServer = \"a // b\" // comment\r\n");

        const AppConfig cfg(DefaultParams());
        EXPECT_TRUE(cfg.m_logToCout.Value());
        EXPECT_TRUE(cfg.m_logFileOpen.Value());
        EXPECT_EQ(4294967295u, cfg.m_mmsBubbleWidth.Value());
        EXPECT_EQ(65535, cfg.m_commandServerPort.Value());
        EXPECT_EQ((AppConfig::StringMap{{"a", "1"}, {"b", "2"}}), cfg.m_quickDial.Value());
        EXPECT_TRUE(cfg.m_opusParams.Value().empty());
        EXPECT_EQ("Forced", cfg.m_platformSslCertValidationMode.Value());
        EXPECT_EQ(L"Logs2", cfg.m_logToFile.Value());
        EXPECT_EQ(1.5, cfg.m_uiDpiScale.Value());
        EXPECT_EQ(-5, cfg.m_showToastsMs.Value());
        EXPECT_EQ(7, cfg.m_sndAmpSpk.Value());
        EXPECT_EQ("a // b", cfg.m_platformServer.Value());
        // Untouched by the file.
        EXPECT_EQ(-1, cfg.m_simulateDuplicateCertNumber.Value());
        EXPECT_EQ("8800/200", cfg.m_logQmLogTrimm.Value());

        const std::string text = cfg.ToString();
        // Set values change lines but add none: the count is that of the default dump.
        EXPECT_EQ(242, std::count(text.begin(), text.end(), '\n'));
        EXPECT_THAT(LinesOf(text, "LogToFile"),
                    testing::ElementsAre("LogToFile = \"Logs2\"    //log to file, path to log output"));
        EXPECT_THAT(LinesOf(text, "QuickDial"),
                    testing::ElementsAre("QuickDial = \"a = 1; b = 2; \"    //shortcuts for quick dial, format: "
                                         "shortcut = number [;]"));
        EXPECT_THAT(LinesOf(text, "MmsBubbleWidth"), testing::ElementsAre("MmsBubbleWidth = 4294967295    //MMS "
                                                                          "bubble width, px"));
        EXPECT_THAT(LinesOf(text, "UiDpiScale"), testing::ElementsAre("UiDpiScale = 1.5"));
    }

    TEST_F(AppConfigFileTest, HiddenOptionsAreSetButNeverDumped)
    {
        InitExe();
        WriteFile("config.ini", "PubNubDelayIntervalSec = 5\r\nPrivateLog = 1\r\nDbAlwaysEncrypted = 0\r\n");

        const AppConfig cfg(DefaultParams());
        EXPECT_EQ(5u, cfg.m_pubNubDelayIntervalSec.Value());
        EXPECT_TRUE(cfg.m_privateLog.Value());
        EXPECT_FALSE(cfg.m_dbAlwaysEncrypted.Value());

        const std::string text = cfg.ToString();
        for (const char* key : {"PubNubDelayIntervalSec", "PrivateLog", "DbAlwaysEncrypted"})
            EXPECT_THAT(text, Not(HasSubstr(key))) << key;
        // Three options were set by the file, and the dump still equals the one made without a
        // file.
        EXPECT_EQ(ReadFile(APPCONFIG_DEFAULT_DUMP), text);
    }

    TEST_F(AppConfigFileTest, UndeclaredAndMiscasedKeysAreRawOnly)
    {
        InitExe();
        // The keys differ in case alone, and that is enough: "logToFile" is neither a duplicate of
        // "LogToFile" nor sets its option.
        WriteFile("config.ini", "DisableStackTraces = 1\r\nlogToFile = Logs2\r\nLogToFile = \"Logs3\"\r\n");

        const AppConfig cfg(DefaultParams());
        EXPECT_EQ(L"Logs3", cfg.m_logToFile.Value());
        EXPECT_EQ(boost::optional<std::string>("1"), cfg.GetRawValue("DisableStackTraces"));
        EXPECT_EQ(boost::optional<std::string>("Logs2"), cfg.GetRawValue("logToFile"));
        // A declared key reads as the file's text, quotes already removed.
        EXPECT_EQ(boost::optional<std::string>("Logs3"), cfg.GetRawValue("LogToFile"));
        // Asking is what puts a name on the list below, whether or not it has a value.
        EXPECT_FALSE(cfg.GetRawValue("disableStackTraces"));
        // Upper case sorts before lower case in byte order, hence D, L, d, l.
        EXPECT_EQ("DisableStackTraces;LogToFile;disableStackTraces;logToFile", cfg.RawValuesAccessList());

        const std::string text = cfg.ToString();
        EXPECT_THAT(text, Not(HasSubstr("DisableStackTraces")));
        EXPECT_THAT(text, Not(HasSubstr("Logs2")));
    }

    TEST_F(AppConfigFileTest, RawNamesAreRecordedOnceInByteOrder)
    {
        InitExe();
        const AppConfig cfg(DefaultParams());
        EXPECT_EQ("", cfg.RawValuesAccessList());
        EXPECT_FALSE(cfg.GetRawValue("B"));
        EXPECT_FALSE(cfg.GetRawValue("A"));
        EXPECT_FALSE(cfg.GetRawValue("B"));
        EXPECT_EQ("A;B", cfg.RawValuesAccessList());
    }

    TEST_F(AppConfigFileTest, RawValuesAreAskedFromSeveralThreads)
    {
        InitExe();
        WriteFile("config.ini", "Shared = yes\r\n");
        const AppConfig cfg(DefaultParams());

        constexpr int c_threads = 4;
        constexpr int c_names = 50;
        std::vector<std::thread> threads;
        // One slot per thread, so the counts need no lock while the threads run.
        std::vector<int> found(c_threads, 0);
        for (int t = 0; t < c_threads; ++t)
        {
            // t is captured by value, because the loop changes it while earlier threads still run.
            threads.emplace_back([&cfg, &found, t]() {
                for (int i = 0; i < c_names; ++i)
                {
                    // These names are unique to one thread and pass, so the list keeps growing
                    // while the others read it.
                    EXPECT_FALSE(cfg.GetRawValue("T" + std::to_string(t) + "_" + std::to_string(i)));
                    if (cfg.GetRawValue("Shared") == std::string("yes"))
                        ++found[t];
                    // The result is dropped; the call is here to read the list while other threads
                    // add to it.
                    cfg.RawValuesAccessList();
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();

        EXPECT_EQ(std::vector<int>(c_threads, c_names), found);
        // The set sorts by bytes as the list does: "T0_10" comes before "T0_2". It ends up with 4
        // * 50 + 1 = 201 names.
        std::set<std::string> expected{"Shared"};
        for (int t = 0; t < c_threads; ++t)
        {
            for (int i = 0; i < c_names; ++i)
                expected.insert("T" + std::to_string(t) + "_" + std::to_string(i));
        }
        std::string list;
        for (const std::string& name : expected)
            list += (list.empty() ? "" : ";") + name;
        EXPECT_EQ(list, cfg.RawValuesAccessList());
    }

    // Wide options carry Windows-1251 text: decoded when read, encoded when
    // dumped, so every byte comes back as it was.
    TEST_F(AppConfigFileTest, WideOptionsDecodeAndReencodeWindows1251)
    {
        InitExe();
        const std::string high = HighBytes();
        WriteFile("config.ini", "LogToFile = " + c_logsCp1251 + "\r\nDebugBanner = \"" + high + "\"\r\n");

        const AppConfig cfg(DefaultParams());
        EXPECT_EQ(c_logsWide, cfg.m_logToFile.Value());

        const std::wstring banner = cfg.m_debugBanner.Value();
        // One wide character per byte: 128 of them, and the set below shows that no two bytes fell
        // together.
        ASSERT_EQ(128u, banner.size());
        EXPECT_EQ(128u, std::set<wchar_t>(banner.begin(), banner.end()).size());
        for (wchar_t c : banner)
        {
            EXPECT_GE(static_cast<unsigned>(c), 0x80u);
            EXPECT_NE(0xFFFDu, static_cast<unsigned>(c));
        }

        const std::string logLine = "LogToFile = \"" + c_logsCp1251 + "\"    //log to file, path to log output";
        const std::string bannerLine = "DebugBanner = \"" + high + "\"    //text of the debug banner";
        const std::string text = cfg.ToString();
        EXPECT_THAT(LinesOf(text, "LogToFile"), testing::ElementsAre(logLine));
        EXPECT_THAT(LinesOf(text, "DebugBanner"), testing::ElementsAre(bannerLine));

        ASSERT_TRUE(cfg.DumpConfigToFile("dump.ini"));
        EXPECT_EQ(text, ReadFile(m_dir / "dump.ini"));
    }

    // The dump of one child is the file of the next; hidden options and raw
    // keys are not carried over.
    TEST_F(AppConfigFileTest, DumpReadsBackToTheSameValues)
    {
        WriteFile("config.ini", "LogToFile = " + c_logsCp1251 + "\r\n"
                                "DebugBanner = \"" + HighBytes() + "\"\r\n"
                                "QuickDial = b = 2; a = 1 \r\n"
                                "UiDpiScale = -3.19\r\n"
                                "CommandServerPort = -1\r\n"
                                "LogToCout = True\r\n"
                                "PlatformUser = \"quoted \"inner\" text\"\r\n"
                                "PubNubDelayIntervalSec = 5\r\n"
                                "DisableStackTraces = 1\r\n");
        // The exit code is the child's answer: 0 if the hidden option was read as 5 and the dump
        // was written. The file is what passes on to the next child, through the folder both
        // share.
        EXPECT_EXIT(
            {
                InitExe();
                const AppConfig cfg(DefaultParams());
                const bool hiddenSet = cfg.m_pubNubDelayIntervalSec.Value() == 5u;
                std::exit(hiddenSet && cfg.DumpConfigToFile("dump.ini") ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");

        const std::string dump = ReadFile(m_dir / "dump.ini");
        const AppConfig::StringMap quickDial{{"a", "1"}, {"b", "2"}};
        ASSERT_FALSE(dump.empty());
        // Values are checked in their dumped form, which may differ from the file's: -3.19 gets 17
        // digits and the port -1 has become 65535.
        EXPECT_THAT(dump, HasSubstr("UiDpiScale = -3.1899999999999999\n"));
        EXPECT_THAT(dump, HasSubstr("CommandServerPort = 65535    //"));
        EXPECT_THAT(dump, HasSubstr("PlatformUser = \"quoted \"inner\" text\"\n"));
        // The dump is named as the custom file, so "config.ini", which is still there with the
        // hidden option set to 5, is not read. The text must come out unchanged, while the hidden
        // option is back at 0 and the raw key is gone. On a mismatch the text goes to stderr,
        // which EXPECT_EXIT shows when it fails.
        EXPECT_EXIT(
            {
                InitExe();
                AppConfigParams params = DefaultParams();
                params.m_configPath = L"dump.ini";
                const AppConfig cfg(params);
                const bool same = cfg.ToString() == dump;
                const bool values = cfg.m_logToFile.Value() == c_logsWide && cfg.m_logToCout.Value() &&
                                    cfg.m_quickDial.Value() == quickDial &&
                                    cfg.m_platformUser.Value() == "quoted \"inner\" text";
                const bool notCarried = cfg.m_pubNubDelayIntervalSec.Value() == 0u &&
                                        !cfg.GetRawValue("DisableStackTraces");
                if (!same)
                    std::cerr << "read back:\n" << cfg.ToString();
                std::exit(same && values && notCarried ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }

    TEST_F(AppConfigFileTest, RelativeCustomPathIsTakenBesideTheExecutable)
    {
        InitExe();
        boost::filesystem::create_directory(m_dir / "sub");
        // Three files with three values, so the value found names the file that was read: the one
        // in the given folder, the one in the working directory or the one beside the executable.
        WriteFile("sub/config.ini", "LogToFile = Default\r\n");
        WriteFile("sub/custom.ini", "LogToFile = Sub\r\n");
        WriteFile("custom.ini", "LogToFile = BesideExe\r\n");

        AppConfigParams params = DefaultParams();
        params.m_dirPath = m_dir / "sub";
        params.m_configPath = L"custom.ini";
        // With this set, looking in a place without such a file ends the process instead of
        // passing quietly to defaults.
        params.m_mustExist = true;
        // The working directory belongs to the whole process, so it is saved and put back once the
        // configuration is built.
        const boost::filesystem::path cwd = boost::filesystem::current_path();
        // From here "custom.ini" taken as it stands would be the file with "Sub".
        boost::filesystem::current_path(m_dir / "sub");
        const AppConfig cfg(params);
        boost::filesystem::current_path(cwd);
        EXPECT_EQ(L"BesideExe", cfg.m_logToFile.Value());
    }

    TEST_F(AppConfigFileTest, AbsoluteCustomPathIsTakenAsItIs)
    {
        InitExe();
        boost::filesystem::create_directory(m_dir / "sub");
        WriteFile("sub/other.ini", "LogToFile = Other\r\n");
        WriteFile("config.ini", "LogToFile = Default\r\n");

        AppConfigParams params = DefaultParams();
        params.m_configPath = Utils::LocaleStringToUnicode((m_dir / "sub" / "other.ini").string());
        const AppConfig cfg(params);
        EXPECT_EQ(L"Other", cfg.m_logToFile.Value());
    }

    TEST_F(AppConfigFileTest, MissingCustomFileMeansDefaultsUnlessItMustExist)
    {
        InitExe();
        // Present on purpose: a missing custom file must lead to the built-in defaults, "Logs",
        // and not fall back to this one.
        WriteFile("config.ini", "LogToFile = Default\r\n");
        AppConfigParams params = DefaultParams();
        params.m_configPath = L"missing.ini";

        // The death runs in a child, so this process has still built no configuration and can
        // build its own afterwards.
        EXPECT_DEATH(
            {
                AppConfigParams mustExist = params;
                mustExist.m_mustExist = true;
                const AppConfig cfg(mustExist);
            },
            FatalText("Failed to load custom config: " + (m_dir / "missing.ini").string() +
                      " (No such file or directory)"));

        const AppConfig cfg(params);
        EXPECT_EQ(L"Logs", cfg.m_logToFile.Value());
        EXPECT_FALSE(cfg.GetRawValue("LogToFile"));
    }

    // A malformed file ends the construction with the reader's or the
    // conversion's typed exception; nothing in it is fatal.
    struct BadFileCase
    {
        // Used as the suffix of the test's name, so it has to be unique and free of blanks and
        // punctuation.
        const char* name;
        std::string content; // empty: "config.ini" is a directory
        // Selects both how the expected message is made and which handler below has to catch the
        // exception.
        enum Kind
        {
            Cast,
            Map,
            Parse,
            Io,
        } kind;
        // For Io the text that follows the path of "config.ini"; for Map and Parse the whole
        // message.
        std::wstring message; // for Cast: the value that did not convert
        // Set for Cast alone, where the test dereferences it; null for the other kinds.
        const std::type_info* pTarget = nullptr;
    };

    // Makes the test framework print the case by name instead of by its raw bytes.
    std::ostream& operator<<(std::ostream& os, const BadFileCase& c)
    {
        return os << c.name;
    }

    // As LexicalCast words it for a text that does not convert.
    std::wstring CastMessage(const std::wstring& value, const std::type_info& target)
    {
        // typeid names depend on the compiler, so they are put in at run time instead of being
        // spelt out in the cases.
        return LexCastHelpers::MakeMsg("bad lexical cast: source type value could not be interpreted as target",
                                       value, typeid(std::string).name(), target.name());
    }

    class AppConfigBadFileTest : public AppConfigTestDir, public testing::WithParamInterface<BadFileCase>
    {
    };

    SONVALE_OWN_PROCESS_SUITE(AppConfigBadFileTest);

    TEST_P(AppConfigBadFileTest, ConstructionThrowsTheTypedError)
    {
        const BadFileCase& c = GetParam();
        InitExe();
        // A directory under the config file's name is there but cannot be read as a file, which
        // brings on the Io error.
        if (c.content.empty())
            boost::filesystem::create_directory(m_dir / "config.ini");
        else
            WriteFile("config.ini", c.content);
        const std::wstring expected =
            c.kind == BadFileCase::Io ? Utils::Utf8ToWstring((m_dir / "config.ini").string()) + c.message
            : c.kind == BadFileCase::Cast ? CastMessage(c.message, *c.pTarget)
                                          : c.message;

        // The handlers go from the particular types to ESS::Exception, which comes last and so
        // gets what the first three do not take; the Map cases are meant to land there. Each
        // handler also compares the kind, so a right message under a wrong type still fails.
        try
        {
            const AppConfig cfg(DefaultParams());
            // Reached if the constructor returns; without it a file taken as good would pass the
            // test.
            ADD_FAILURE() << "no exception";
        }
        catch (const BadLexicalCast& e)
        {
            EXPECT_EQ(BadFileCase::Cast, c.kind);
            EXPECT_EQ(expected, e.Message());
        }
        catch (const Utils::IniFileParseError& e)
        {
            EXPECT_EQ(BadFileCase::Parse, c.kind);
            EXPECT_EQ(expected, e.Message());
        }
        catch (const Utils::IStoragable::IoError& e)
        {
            EXPECT_EQ(BadFileCase::Io, c.kind);
            EXPECT_EQ(expected, e.Message());
        }
        catch (const ESS::Exception& e)
        {
            EXPECT_EQ(BadFileCase::Map, c.kind);
            EXPECT_EQ(expected, e.Message());
        }
    }

    // Positions in the messages count from 0: the section header on the first line is "at 0", the
    // stray comment end on the second "at 1". The out-of-range numbers lie past the type's end:
    // 70000 over 65535, and 4294967296 one over the largest unsigned 32-bit value. In
    // IntTrailingText a good line comes first, and the construction still fails as a whole.
    INSTANTIATE_TEST_SUITE_P(
        Cases, AppConfigBadFileTest,
        testing::Values(
            BadFileCase{"DoubleNotANumber", "UiDpiScale = abc\r\n", BadFileCase::Cast, L"abc", &typeid(double)},
            BadFileCase{"PortOutOfRange", "CommandServerPort = 70000\r\n", BadFileCase::Cast, L"70000",
                        &typeid(std::uint16_t)},
            BadFileCase{"UnsignedOutOfRange", "MmsBubbleWidth = 4294967296\r\n", BadFileCase::Cast, L"4294967296",
                        &typeid(std::uint32_t)},
            BadFileCase{"BoolWord", "LogToCout = yes\r\n", BadFileCase::Cast, L"yes", &typeid(bool)},
            BadFileCase{"BoolMixedCase", "LogToCout = tRuE\r\n", BadFileCase::Cast, L"tRuE", &typeid(bool)},
            BadFileCase{"IntTrailingText", "LogToCout = 1\r\nMaxLogsFiles = 12abc\r\n", BadFileCase::Cast,
                        L"12abc", &typeid(std::int32_t)},
            BadFileCase{"IntEmpty", "MaxLogsFiles =\r\n", BadFileCase::Cast, L"", &typeid(std::int32_t)},
            BadFileCase{"MapPieceWithoutEquals", "QuickDial = x = 1; a\r\n", BadFileCase::Map, L"Can't find '=' in a"},
            BadFileCase{"MapRepeatedKey", "QuickDial = a = 1; a = 2\r\n", BadFileCase::Map, L"Duplicate key 'a'"},
            BadFileCase{"RepeatedKey", "LogToFile = a\r\nLogToFile = b\r\n", BadFileCase::Parse,
                        L"Duplicate item LogToFile"},
            BadFileCase{"SectionHeader", "[default]\r\nLogToFile = a\r\n", BadFileCase::Parse,
                        L"Sections not allowed at 0; data: [default]"},
            BadFileCase{"StrayCommentEnd", "// fine\r\n  */ LogToFile = a\r\n", BadFileCase::Parse,
                        L"Can't close global comment at 1; data:   */ LogToFile = a"},
            BadFileCase{"FileIsADirectory", "", BadFileCase::Io, L" - isn`t a file"}),
        [](const testing::TestParamInfo<BadFileCase>& param) { return std::string(param.param.name); });
}
