/*
 * Pushes texts through the setter and getter of single options and compares the value and the text
 * that come back. TestOption makes an option handle and its AppConfigItem over one shared value,
 * CheckAccepted runs a list of good texts through it, and CheckRejected runs a list of bad ones.
 * Most conversion tests are then mere tables, one per value type. The rest covers the key made
 * from an option's name, the default paths and the one-time set-up of CfgExtensions.
 */
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "Support/FatalText.h"
#include "Utils/Text/LexicalCastV2.h"

// The options' conversions, key rule and extension registry, without a
// configuration object.

namespace
{
    using AppUtils::AppConfig;
    using AppUtils::AppConfigItem;

    template <class T>
    struct TestOption
    {
        TestOption()
        {
            // The value has to exist before use, as Value() on an empty handle is fatal.
            // make_shared<T>() gives a zero, false or empty start value.
            m_option.m_value = std::make_shared<T>();
            m_item = AppConfig::CreateOptionInfo(m_option, "m_testValue", "what it is");
        }

        AppConfig::Option<T> m_option;
        AppConfigItem m_item;
    };

    // text -> value -> text, both ways through one option.
    template <class T>
    struct Accepted
    {
        std::string text;
        T value;
        // What the getter gives back, which need not equal text: "+5" is written as "5".
        std::string written;
    };

    template <class T>
    void CheckAccepted(const std::vector<Accepted<T>>& cases)
    {
        // One option serves the whole list, so a later case also shows that a new text replaces
        // the value left by the one before.
        TestOption<T> opt;
        for (const Accepted<T>& c : cases)
        {
            opt.m_item.m_setter(c.text);
            EXPECT_EQ(c.value, opt.m_option.Value()) << "'" << c.text << "'";
            EXPECT_EQ(c.written, opt.m_item.m_getter()) << "'" << c.text << "'";
        }
    }

    // Each text throws E and leaves the value as it was.
    template <class T, class E = BadLexicalCast>
    void CheckRejected(const std::vector<std::string>& texts)
    {
        TestOption<T> opt;
        const T before = opt.m_option.Value();
        for (const std::string& text : texts)
        {
            EXPECT_THROW(opt.m_item.m_setter(text), E) << "'" << text << "'";
            EXPECT_EQ(before, opt.m_option.Value()) << "'" << text << "'";
        }
    }

    TEST(AppConfigConvTest, ItemSharesTheOptionsValueAndDerivesTheKey)
    {
        TestOption<std::int32_t> opt;
        EXPECT_EQ("m_testValue", opt.m_item.m_name);
        EXPECT_EQ("TestValue", opt.m_item.m_key);
        EXPECT_EQ("what it is", opt.m_item.m_description);

        // Copies of the handle and of the item still refer to the same value, so a set through one
        // copy shows in the other.
        const AppConfig::Option<std::int32_t> copy = opt.m_option;
        const AppConfigItem itemCopy = opt.m_item;
        itemCopy.m_setter("42");
        EXPECT_EQ(42, copy.Value());
        *opt.m_option.m_value = 7;
        EXPECT_EQ("7", opt.m_item.m_getter());
    }

    TEST(AppConfigConvTest, Bool)
    {
        CheckAccepted<bool>({{"1", true, "1"},
                             {"0", false, "0"},
                             {"T", true, "1"},
                             {"F", false, "0"},
                             {"TRUE", true, "1"},
                             {"FALSE", false, "0"},
                             {"t", true, "1"},
                             {"f", false, "0"},
                             {"true", true, "1"},
                             {"false", false, "0"},
                             {"True", true, "1"},
                             {"False", false, "0"}});
        // Upper, lower and capitalised words are taken, other mixtures are not; surrounding blanks
        // are not trimmed here.
        CheckRejected<bool>({"yes", "tRuE", "", " 1", "2", "on"});
    }

    TEST(AppConfigConvTest, Int)
    {
        // Leading zeros do not mean octal. The lowest value is spelt as a difference because
        // 2147483648 does not fit an int before the minus is applied.
        CheckAccepted<std::int32_t>({{"5", 5, "5"},
                                     {"+5", 5, "5"},
                                     {"-1", -1, "-1"},
                                     {"007", 7, "7"},
                                     {"2147483647", 2147483647, "2147483647"},
                                     {"-2147483648", -2147483647 - 1, "-2147483648"}});
        CheckRejected<std::int32_t>({"", " 1", "1 ", "12abc", "0x10", "1.0", "2147483648", "-2147483649"});
    }

    TEST(AppConfigConvTest, UnsignedTypesTakeAMinusModuloTheirRange)
    {
        // A minus wraps round: -1 becomes 2^32 - 1 = 4294967295 here and 2^16 - 1 = 65535 below,
        // whereas a plain number past the range is rejected.
        CheckAccepted<std::uint32_t>(
            {{"48000", 48000u, "48000"}, {"-1", 4294967295u, "4294967295"}, {"4294967295", 4294967295u, "4294967295"}});
        CheckRejected<std::uint32_t>({"4294967296", "", "1e3"});

        CheckAccepted<std::uint16_t>({{"65535", 65535, "65535"}, {"-1", 65535, "65535"}, {"0", 0, "0"}});
        CheckRejected<std::uint16_t>({"65536", "70000", "", "port"});
    }

    TEST(AppConfigConvTest, Double)
    {
        // Written with up to 17 significant digits, enough to read the same double back; -3.19 has
        // no exact binary form and so shows its long tail.
        CheckAccepted<double>({{"1.0", 1.0, "1"},
                               {"2", 2.0, "2"},
                               {"0", 0.0, "0"},
                               {"0.01", 0.01, "0.01"},
                               {"-3.19", -3.19, "-3.1899999999999999"},
                               {"1.5", 1.5, "1.5"}});
        CheckRejected<double>({"abc", "", "1,5", " 1"});
    }

    TEST(AppConfigConvTest, NarrowStringIsQuotedAsItIs)
    {
        // Inner quotes are not escaped, and bytes that are no valid UTF-8 pass unchanged.
        CheckAccepted<std::string>({{"", "", "\"\""},
                                    {"Forced", "Forced", "\"Forced\""},
                                    {"a \"b\" c", "a \"b\" c", "\"a \"b\" c\""},
                                    {"\xC0\xFF", "\xC0\xFF", "\"\xC0\xFF\""}});
    }

    TEST(AppConfigConvTest, WideStringIsWindows1251)
    {
        // 0x98 has no character in Windows-1251; it maps to U+0098 so that it can be written back
        // as the same byte.
        CheckAccepted<std::wstring>({{"", L"", "\"\""},
                                     {"Logs", L"Logs", "\"Logs\""},
                                     {"\xCB\xEE\xE3\xE8", L"\u041B\u043E\u0433\u0438", "\"\xCB\xEE\xE3\xE8\""},
                                     {"\xE9", L"\u0439", "\"\xE9\""},
                                     {"\x98", L"\u0098", "\"\x98\""},
                                     {"\x88", L"\u20AC", "\"\x88\""}});
    }

    TEST(AppConfigConvTest, EveryHighByteOfAWideStringComesBack)
    {
        TestOption<std::wstring> opt;
        // An int counter, since a one-byte one could not pass 0xFF to end the loop.
        for (int b = 0x80; b <= 0xFF; ++b)
        {
            const std::string byte(1, static_cast<char>(b));
            opt.m_item.m_setter(byte);
            EXPECT_EQ("\"" + byte + "\"", opt.m_item.m_getter()) << std::hex << b;
        }
    }

    TEST(AppConfigConvTest, MapIsReplacedWholeAndWrittenInKeyOrder)
    {
        using Map = AppConfig::StringMap;
        // Pieces split at ';' and then at their first '=', so "b = 1 = 2" gives b the value "1 =
        // 2". Blank pieces are dropped, while an empty key or value is kept: " ; x=;=y ;" leaves
        // two entries, the empty key first in order.
        CheckAccepted<Map>({{"a = 1; b = 2", Map{{"a", "1"}, {"b", "2"}}, "\"a = 1; b = 2; \""},
                            {"z=9", Map{{"z", "9"}}, "\"z = 9; \""},
                            {"", Map(), "\"\""},
                            {" ; x=;=y ;", Map{{"", "y"}, {"x", ""}}, "\" = y; x = ; \""},
                            {"b = 1 = 2; a = 3", Map{{"a", "3"}, {"b", "1 = 2"}}, "\"a = 3; b = 1 = 2; \""}});
        // A piece without '=' and a repeated key both fail, and the good piece before them is not
        // kept either.
        CheckRejected<Map, ESS::Exception>({"a", "x = 1; a", "a = 1; a = 2"});
    }

    TEST(AppConfigConvTest, ValueTextOfStringsAndMaps)
    {
        EXPECT_EQ("\"x\"", AppUtils::AppCfgConv::ToString(std::string("x")));
        EXPECT_EQ("\"\xE9\"", AppUtils::AppCfgConv::ToString(std::wstring(L"\u0439")));
        EXPECT_EQ("\"k = v; \"", AppUtils::AppCfgConv::ToString(AppConfig::StringMap{{"k", "v"}}));
    }

    TEST(AppConfigConvTest, EmptyHandleIsFatal)
    {
        const AppConfig::Option<bool> empty;
        EXPECT_DEATH(empty.Value(), FatalText("m_value && \"Option value is empty\""));
    }

    TEST(AppConfigConvTest, KeyOfAnOptionName)
    {
        // A leading "m_" is cut and the next letter, if ASCII lower case, is raised; the rest
        // stays as it is. A bare "m_" is left whole, as are names without that exact prefix.
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"m_logToFile", "LogToFile"},
            {"m_RtcpAndJBLoggingEnabled", "RtcpAndJBLoggingEnabled"},
            {"m_MAUStartTimeout", "MAUStartTimeout"},
            {"m_x", "X"},
            {"m_a", "A"},
            {"m_9x", "9x"},
            {"m_\xE9x", "\xE9x"},
            {"m_", "m_"},
            {"m", "m"},
            {"", ""},
            {"logToFile", "logToFile"},
            {"am_b", "am_b"},
            {"M_x", "M_x"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.second, AppUtils::MakeFieldFileName(c.first)) << c.first;
    }

    TEST(AppConfigConvTest, LinuxDefaults)
    {
        EXPECT_EQ(":/brand;:/;../Resources/", AppConfig::DefaultResoucesPaths());
        EXPECT_FALSE(AppConfig::DefaultSsoExternal());
    }

    TEST(AppConfigExtTest, GetterIsSetOnceAndNoProviderAddsItems)
    {
        AppUtils::CfgExtensions ext;
        EXPECT_TRUE(ext.Get().empty());

        const AppUtils::CfgExtensions::GetRawValueFn fn = [](const std::string&) { return boost::none; };
        // Runs in a child process, so ext itself is still without a getter for the Init below.
        EXPECT_DEATH(ext.Init(AppUtils::CfgExtensions::GetRawValueFn()), FatalText("fn && !m_rawValueFn"));
        ext.Init(fn);
        EXPECT_DEATH(ext.Init(fn), FatalText("fn && !m_rawValueFn"));
        EXPECT_TRUE(ext.Get().empty());
    }
}
