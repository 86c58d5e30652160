#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/CommaLocale.h"
#include "Support/FatalText.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/NumberText.h"

namespace
{
    using Bytes = std::vector<std::uint8_t>;
    using testing::KilledBySignal;

    // ---- integers to text

    TEST(IntToStringTest, DecimalWithMinimumLength)
    {
        const struct
        {
            int value;
            int minLength;
            const char* expected;
        } cases[] = {
            {-2147483647 - 1, 0, "-2147483648"}, {2147483647, 0, "2147483647"}, {0, 0, "0"},
            {7, 3, "007"},   {1234, 2, "1234"}, {5, 1, "5"},     {-5, 3, "0-5"},
            {-5, 2, "-5"},   {42, -3, "42"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Utils::IntToString(c.value, c.minLength), c.expected) << c.value << " " << c.minLength;
    }

    TEST(IntToStringTest, BufferNeedsRoomForTheLongestText)
    {
        char buff[16];
        std::memset(buff, 'X', sizeof(buff));
        EXPECT_FALSE(Utils::IntToString(0, buff, 11));
        EXPECT_EQ(std::string(buff, sizeof(buff)), std::string(sizeof(buff), 'X'));

        EXPECT_TRUE(Utils::IntToString(-2147483647 - 1, buff, 12));
        EXPECT_STREQ(buff, "-2147483648");
        EXPECT_TRUE(Utils::IntToString(37, buff, 12));
        EXPECT_STREQ(buff, "37");
    }

    TEST(IntToStringTest, SignForPositiveValues)
    {
        EXPECT_EQ(Utils::IntToStringSign(5), "+5");
        EXPECT_EQ(Utils::IntToStringSign(0), "0");
        EXPECT_EQ(Utils::IntToStringSign(-5), "-5");
    }

    TEST(IntToHexStringTest, LowerCaseDigitsPaddedToWholeBytes)
    {
        const struct
        {
            std::uint32_t value;
            bool prefix;
            int minAddBytes;
            const char* expected;
        } cases[] = {
            {0, false, 0, "0"},
            {0x5, false, 1, "05"},
            {0x1234, true, 4, "0x00001234"},
            {0xABCDE, false, 0, "abcde"},
            {0xABCDE, false, 2, "abcde"},
            {0xABCDE, false, 3, "0abcde"},
            {0xABCDE, false, 4, "000abcde"},
            {0xFFFFFFFF, true, 0, "0xffffffff"},
            {0xFFFFFFFF, false, 1, "ffffffff"},
            {0x8011, true, 4, "0x00008011"},
            {0, true, 0, "0x0"},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(Utils::IntToHexString(c.value, c.prefix, c.minAddBytes), c.expected) << c.expected;
            char buff[11];
            ASSERT_TRUE(Utils::IntToHexString(c.value, buff, sizeof(buff), c.prefix, c.minAddBytes));
            EXPECT_STREQ(buff, c.expected);
        }
    }

    TEST(IntToHexStringTest, BufferFormRefusesSmallBuffersAndBadByteCounts)
    {
        char buff[16];
        std::memset(buff, 'X', sizeof(buff));
        EXPECT_FALSE(Utils::IntToHexString(1, buff, 8, false, 0));
        EXPECT_FALSE(Utils::IntToHexString(1, buff, 10, true, 0));
        EXPECT_FALSE(Utils::IntToHexString(1, buff, sizeof(buff), false, 5));
        EXPECT_FALSE(Utils::IntToHexString(1, buff, sizeof(buff), false, -1));
        EXPECT_EQ(std::string(buff, sizeof(buff)), std::string(sizeof(buff), 'X'));

        EXPECT_TRUE(Utils::IntToHexString(0xFFFFFFFF, buff, 9, false, 4));
        EXPECT_STREQ(buff, "ffffffff");
        EXPECT_TRUE(Utils::IntToHexString(0xFFFFFFFF, buff, 11, true, 4));
        EXPECT_STREQ(buff, "0xffffffff");
    }

    TEST(IntToHexStringDeathTest, TextFormWithBadByteCountIsFatal)
    {
        EXPECT_EXIT(Utils::IntToHexString(1, false, 5), KilledBySignal(SIGTERM),
                    FatalText("IntToHexString(value, buff, sizeof(buff), add0xPrefix, minAddBytes)"));
    }

    // ---- dumps

    TEST(DumpToHexStringTest, BytesWithOptionalCut)
    {
        const Bytes data{0x0A, 0xFF, 0x10};
        const struct
        {
            size_t maxBytes;
            const char* expected;
        } cases[] = {
            {0, "0a ff 10"}, {3, "0a ff 10"}, {4, "0a ff 10"}, {2, "0a ff (...)"}, {1, "0a (...)"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Utils::DumpToHexString(data.data(), data.size(), c.maxBytes), c.expected) << c.maxBytes;

        std::string out = "stale";
        Utils::DumpToHexString(data.data(), data.size(), out, 1, "<cut>");
        EXPECT_EQ(out, "0a <cut>");
        Utils::DumpToHexString(data.data(), 0, out, 0, "<cut>");
        EXPECT_EQ(out, "");
    }

    TEST(DumpToHexStringTest, VectorForms)
    {
        EXPECT_EQ(Utils::DumpToHexString(Bytes{0x00, 0x7F, 0x80}), "00 7f 80");
        std::string out = "stale";
        Utils::DumpToHexString(Bytes{0xAB}, out);
        EXPECT_EQ(out, "ab");
        Utils::DumpToHexString(Bytes{}, out);
        EXPECT_EQ(out, "");
        EXPECT_THROW(Utils::DumpToHexString(Bytes{}), std::out_of_range);
    }

    TEST(DumpToHexStringDeathTest, NullDataIsFatal)
    {
        std::string out;
        EXPECT_EXIT(Utils::DumpToHexString(nullptr, 0, out, 0, "(...)"), KilledBySignal(SIGTERM),
                    FatalText("pData != 0"));
    }

    TEST(HexDumpToVectorTest, ReadsUncutDumps)
    {
        const struct
        {
            const char* text;
            Bytes expected;
        } cases[] = {
            {"", {}},
            {"0a ff 10", {0x0A, 0xFF, 0x10}},
            {"0A FF ", {0x0A, 0xFF}},
            {"7f", {0x7F}},
            {"00 ", {0x00}},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Utils::HexDumpToVector(c.text), c.expected) << "'" << c.text << "'";

        Bytes all;
        for (int i = 0; i < 256; ++i)
            all.push_back(static_cast<std::uint8_t>(i));
        EXPECT_EQ(Utils::HexDumpToVector(Utils::DumpToHexString(all)), all);
    }

    TEST(HexDumpToVectorDeathTest, MalformedDumpsAreFatal)
    {
        EXPECT_EXIT(Utils::HexDumpToVector("0a f"), KilledBySignal(SIGTERM), FatalText("subs.size() == 2"));
        EXPECT_EXIT(Utils::HexDumpToVector("0g"), KilledBySignal(SIGTERM),
                    FatalText("HexStringToInt(subs, val, false)"));
        EXPECT_EXIT(Utils::HexDumpToVector("0a  ff"), KilledBySignal(SIGTERM),
                    FatalText("HexStringToInt(subs, val, false)"));
        EXPECT_EXIT(Utils::HexDumpToVector("0a-ff"), KilledBySignal(SIGTERM), FatalText("s.at(pos) == ' '"));
        EXPECT_EXIT(Utils::HexDumpToVector("0aff"), KilledBySignal(SIGTERM), FatalText("s.at(pos) == ' '"));
    }

    // ---- text to integers

    TEST(StringToIntTest, SignedDecimal)
    {
        const struct
        {
            std::string text;
            bool ok;
            int out;
        } cases[] = {
            {"0", true, 0},
            {"42", true, 42},
            {"-17", true, -17},
            {"-0", true, 0},
            {"007", true, 7},
            {"2147483647", true, 2147483647},
            {"-2147483648", true, -2147483647 - 1},
            {"", false, 0},
            {"-", false, 0},
            {"+5", false, 0},
            {"12x", false, 12},
            {"-12x", false, 12},
            {" 1", false, 0},
            {"1 ", false, 1},
            {"1.5", false, 1},
            {std::string("1\0" "2", 3), false, 1},
            // Out of range: no silent wrap-around.
            {"2147483648", false, 214748364},
            {"-2147483649", false, 214748364},
            {"4294967296", false, 429496729},
            {"99999999999", false, 999999999},
        };
        for (const auto& c : cases)
        {
            int out = 555;
            EXPECT_EQ(Utils::StringToInt(c.text, out), c.ok) << "'" << c.text << "'";
            EXPECT_EQ(out, c.out) << "'" << c.text << "'";
            if (c.text.find('\0') != std::string::npos)
                continue;
            out = 555;
            EXPECT_EQ(Utils::StringToInt(c.text.c_str(), out), c.ok) << "'" << c.text << "'";
            EXPECT_EQ(out, c.out) << "'" << c.text << "'";
        }
    }

    TEST(StringToIntTest, NullPointerGivesFalseAndZero)
    {
        int out = 555;
        EXPECT_FALSE(Utils::StringToInt(static_cast<const char*>(nullptr), out));
        EXPECT_EQ(out, 0);
    }

    TEST(StringToIntTest, UnsignedTakesItsWholeRangeAndNegativeOnlyWhenAllowed)
    {
        // Each text under both flags: what it gives without and with allowNegative
        // (false where it is refused; out is written only on success).
        const struct
        {
            const char* text;
            bool okPlain;
            bool okAllowed;
            unsigned int out; // on success
        } cases[] = {
            {"0", true, true, 0u},
            {"-0", true, true, 0u},
            {"2147483647", true, true, 2147483647u},
            // Above the signed maximum: still the unsigned type's own range.
            {"2147483648", true, true, 2147483648u},
            {"3000000000", true, true, 3000000000u},
            {"4294967295", true, true, 4294967295u},
            {"04294967295", true, true, 4294967295u},
            {"4294967296", false, false, 0u},
            {"42949672950", false, false, 0u},
            {"99999999999", false, false, 0u},
            // Negative texts are read as a signed 32-bit value and taken modulo 2^32.
            {"-1", false, true, 4294967295u},
            {"-2147483648", false, true, 2147483648u},
            {"-2147483649", false, false, 0u},
            {"-4294967295", false, false, 0u},
            {"+5", false, false, 0u},
            {"", false, false, 0u},
            {"-", false, false, 0u},
            {"12x", false, false, 0u},
            {" 1", false, false, 0u},
            {"1 ", false, false, 0u},
        };
        for (const auto& c : cases)
        {
            for (const bool allowNegative : {false, true})
            {
                const bool ok = allowNegative ? c.okAllowed : c.okPlain;
                unsigned int out = 7;
                EXPECT_EQ(Utils::StringToInt(std::string(c.text), out, allowNegative), ok)
                    << "'" << c.text << "' allowNegative " << allowNegative;
                EXPECT_EQ(out, ok ? c.out : 7u) << "'" << c.text << "' allowNegative " << allowNegative;
            }
        }
    }

    TEST(HexStringToIntTest, HexCharToInt)
    {
        const std::string digits = "0123456789abcdefABCDEF";
        const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
        for (size_t i = 0; i < digits.size(); ++i)
            EXPECT_EQ(Utils::HexCharToInt(digits[i]), values[i]) << digits[i];
        for (char c : {'g', 'G', 'x', ' ', '\0', '/', ':', '@', '`', '\xE9'})
            EXPECT_EQ(Utils::HexCharToInt(c), -1) << static_cast<int>(c);
    }

    TEST(HexStringToIntTest, Table)
    {
        const struct
        {
            const char* text;
            bool prefix;
            int digitCount;
            bool ok;
            std::uint32_t out; // 555 where the text was refused before reading
        } cases[] = {
            {"1A2B", false, 0, true, 0x1A2B},
            {"ffffffff", false, 0, true, 0xFFFFFFFF},
            {"0x0", true, 0, true, 0},
            {"0xDeadBeef", true, 0, true, 0xDEADBEEF},
            {"1A2B", false, 2, true, 0x1A},
            {"1Azz", false, 2, true, 0x1A},
            {"0x12zz", true, 2, true, 0x12},
            {"12", false, 4, false, 0x12},
            {"123456789", false, 0, false, 0x12345678},
            {"123456789", false, 9, false, 0x12345678},
            {"0x", true, 0, false, 555},
            {"0X12", true, 0, false, 555},
            {"x12", true, 0, false, 555},
            {"0x12", false, 0, false, 0},
            {"", false, 0, false, 555},
            {"1g", false, 0, false, 1},
            {" 1", false, 0, false, 0},
        };
        for (const auto& c : cases)
        {
            std::uint32_t out = 555;
            EXPECT_EQ(Utils::HexStringToInt(c.text, out, c.prefix, c.digitCount), c.ok) << c.text;
            EXPECT_EQ(out, c.out) << c.text;
            if (c.digitCount != 0)
                continue;
            out = 555;
            EXPECT_EQ(Utils::HexStringToInt(std::string(c.text), out, c.prefix), c.ok) << c.text;
            EXPECT_EQ(out, c.out) << c.text;
        }

        std::uint32_t out = 555;
        EXPECT_FALSE(Utils::HexStringToInt(nullptr, out, false, 0));
        EXPECT_EQ(out, 555u);
    }

    // ---- text to double

    TEST(StringToDoubleTest, PointOrCommaAndWhatFollows)
    {
        const struct
        {
            const char* text;
            double expected;
        } cases[] = {
            {"  42  ", 42.0},
            {"42", 42.0},
            {"007", 7.0},
            {"1,5", 1.5},
            {"3.25", 3.25},
            {"\t3,25\n", 3.25},
            {"12 abc 5", 12.5},
            {"12 kg", 12.0},
            {"12.", 12.0},
            {".5", 0.5},
            {"x5", 0.5},
            {"abc", 0.0},
            {"", 0.0},
            {"   ", 0.0},
            {"1.2.3", 1.2},
            {"1,5e", 1.5},
            // The first run of non-digits is the separator, sign and exponent included.
            {"-5", 0.5},
            {"1e5", 1.5},
        };
        for (const auto& c : cases)
        {
            EXPECT_DOUBLE_EQ(Utils::StringToDouble(std::string(c.text)), c.expected) << "'" << c.text << "'";
            const std::string narrow(c.text);
            EXPECT_DOUBLE_EQ(Utils::StringToDouble(std::wstring(narrow.begin(), narrow.end())), c.expected)
                << "'" << c.text << "'";
        }
    }

    TEST(StringToDoubleTest, WideCharactersAreNarrowedToTheirLowByte)
    {
        // U+012C has the low byte 0x2C, a comma; U+0131 has 0x31, the digit 1.
        EXPECT_DOUBLE_EQ(Utils::StringToDouble(std::wstring(L"1\u012C5")), 1.5);
        EXPECT_DOUBLE_EQ(Utils::StringToDouble(std::wstring(L"\u0131\u01312")), 112.0);
    }

    TEST(StringToDoubleTest, DigitsOnlyGoThroughTheCheckedConversion)
    {
        EXPECT_THROW(Utils::StringToDouble(std::string("1") + std::string(400, '0')), BadLexicalCast);
    }

    // A global C++ locale that writes and reads numbers with a comma.
    class CommaPoint : public std::numpunct<char>
    {
    protected:
        char do_decimal_point() const override { return ','; }
    };

    TEST(StringToDoubleTest, IgnoresACommaGlobalLocale)
    {
        const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
        const double point = Utils::StringToDouble(std::string("3.25"));
        const double comma = Utils::StringToDouble(std::string("3,25"));
        const double whole = Utils::StringToDouble(std::string(" 17 "));
        std::locale::global(saved);
        EXPECT_DOUBLE_EQ(point, 3.25);
        EXPECT_DOUBLE_EQ(comma, 3.25);
        EXPECT_DOUBLE_EQ(whole, 17.0);
    }

    // The same with the C library's numeric locale, where a comma locale is installed.
    TEST(StringToDoubleTest, IgnoresACommaCLocale)
    {
        double point = 0;
        double comma = 0;
        {
            ScopedCommaNumericLocale locale;
            SONVALE_NEED_COMMA_LOCALE(locale);
            point = Utils::StringToDouble(std::string("3.25"));
            comma = Utils::StringToDouble(std::string("3,25"));
        }
        EXPECT_DOUBLE_EQ(point, 3.25);
        EXPECT_DOUBLE_EQ(comma, 3.25);
    }
}
