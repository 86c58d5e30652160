/*
 * Converts between text and values with LexicalCast and checks results, ranges and failures for
 * narrow and wide strings. Most tests are tables in which boost::none marks text that must be
 * rejected; TryCast turns the exception into that value so both outcomes compare alike. Further
 * tests check the exact failure message, and the use of a default, where the hooks still have to
 * see the failure before the default is returned. Exceptions of other types must pass through
 * unchanged.
 */
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/optional.hpp>
#include <boost/optional/optional_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/CommaLocale.h"
#include "Support/HookLog.h"
#include "Utils/Text/BoolFromStr.h"
#include "Utils/Text/LexicalCastV2.h"

namespace
{
    using testing::HasSubstr;

    // Part of the expected messages; rejected syntax and values out of range share this one
    // reason.
    const char* const c_reason = "bad lexical cast: source type value could not be interpreted as target";

    // The converted value, or nothing when the conversion threw BadLexicalCast.
    template <class TDst, class TSrc>
    boost::optional<TDst> TryCast(const TSrc& value)
    {
        // Only BadLexicalCast becomes "nothing"; another exception leaves the function and fails
        // the test instead of passing for a rejection.
        try
        {
            return LexicalCast<TDst>(value);
        }
        catch (const BadLexicalCast&)
        {
            return boost::none;
        }
    }

    template <class T>
    struct IntCase
    {
        const char* text;
        boost::optional<T> expected;
    };

    template <class T>
    void CheckIntCases(const std::vector<IntCase<T>>& cases)
    {
        for (const auto& c : cases)
        {
            // Each text is tried narrow and wide. Copying character by character into the wide
            // string is enough because the tables hold plain ASCII.
            EXPECT_EQ(TryCast<T>(std::string(c.text)), c.expected) << "narrow '" << c.text << "'";
            const std::string narrow(c.text);
            EXPECT_EQ(TryCast<T>(std::wstring(narrow.begin(), narrow.end())), c.expected) << "wide '" << c.text << "'";
        }
    }

    TEST(LexicalCastTest, IntAcceptsOnlySignAndDecimalDigitsWithinRange)
    {
        // The type is given explicitly, since T cannot be deduced from a nested braced list. "007"
        // gives 7: a leading zero does not select octal, just as "0x10" does not select
        // hexadecimal.
        CheckIntCases<int>({
            {"0", 0},
            {"007", 7},
            {"+5", 5},
            {"-0", 0},
            {"-2147483648", std::numeric_limits<int>::min()},
            {"2147483647", 2147483647},
            {"2147483648", boost::none},
            {"-2147483649", boost::none},
            {"", boost::none},
            {"-", boost::none},
            {"+", boost::none},
            {" 5", boost::none},
            {"5 ", boost::none},
            {"1 2", boost::none},
            {"1,000", boost::none},
            {"0x10", boost::none},
            {"1.0", boost::none},
            {"1e3", boost::none},
            {"12x", boost::none},
            {"--1", boost::none},
        });
    }

    // Each type: min, max, one beyond either end, and the sign forms at the edges.
    TEST(LexicalCastTest, SignedTypesKeepTheirOwnRange)
    {
        // "65535" fits into 16 bits but not into a short, and must fail rather than turn into -1.
        CheckIntCases<short>({
            {"-32768", -32768},
            {"32767", 32767},
            {"+32767", 32767},
            {"-0", 0},
            {"32768", boost::none},
            {"-32769", boost::none},
            {"65535", boost::none},
            {"-", boost::none},
            // Five digits behind a character below '0': boost's own 16-bit reading overflowed an int.
            {"1 12345", boost::none},
            {"1-12345", boost::none},
        });
        // The leading zero in "-02147483648" makes eleven digits, so a limit on the digit count
        // would wrongly reject it. Wrapping at 32 bits would turn "4294967295" into -1 and
        // "4294967296" into 0, so both must be refused.
        CheckIntCases<int>({
            {"+2147483647", 2147483647},
            {"-02147483648", std::numeric_limits<int>::min()},
            {"4294967295", boost::none},
            {"4294967296", boost::none},
        });
        // These limits are those of a 64-bit long. The last text is 2^64, which would wrap to a
        // harmless-looking 0 if overflow went unnoticed.
        CheckIntCases<long>({
            {"-9223372036854775808", std::numeric_limits<long>::min()},
            {"9223372036854775807", std::numeric_limits<long>::max()},
            {"+9223372036854775807", std::numeric_limits<long>::max()},
            {"-0", 0},
            {"9223372036854775808", boost::none},
            {"-9223372036854775809", boost::none},
            {"18446744073709551615", boost::none},
            {"18446744073709551616", boost::none},
        });
    }

    // Up to the type's own maximum, also above the signed maximum of the same
    // width; a "-" negates modulo 2^width, so "-max" gives 1 and "-(max+1)" fails.
    TEST(LexicalCastTest, UnsignedTypesTakeTheirWholeRangeAndNegateModuloTheirWidth)
    {
        // The digits are held against the maximum before the sign applies: "-1" gives 65536 - 1 =
        // 65535 and "-65535" gives 1, but the digits of "-65536" are already too large.
        CheckIntCases<unsigned short>({
            {"0", 0},
            {"-0", 0},
            {"+0", 0},
            {"32767", 32767},
            {"32768", 32768},
            {"65535", 65535},
            {"+65535", 65535},
            {"65536", boost::none},
            {"-1", 65535},
            {"-65535", 1},
            {"-65536", boost::none},
            {"", boost::none},
            {"+", boost::none},
            {"1 12345", boost::none},
        });
        // "3000000000" lies above the signed maximum, so reading through an int would lose it.
        // "-2147483648" maps to itself without the sign, as 4294967296 - 2147483648 = 2147483648.
        CheckIntCases<unsigned int>({
            {"0", 0u},
            {"-0", 0u},
            {"2147483647", 2147483647u},
            {"2147483648", 2147483648u},
            {"3000000000", 3000000000u},
            {"4294967295", 4294967295u},
            {"+4294967295", 4294967295u},
            {"4294967296", boost::none},
            {"-1", 4294967295u},
            {"-2147483648", 2147483648u},
            {"-4294967295", 1u},
            {"-4294967296", boost::none},
            {"1.0", boost::none},
        });
        // No wider standard integer type can be counted on here, so overflow has to be noticed
        // within 64 bits: "18446744073709551616" is one more than the maximum.
        CheckIntCases<unsigned long>({
            {"0", 0ul},
            {"-0", 0ul},
            {"9223372036854775807", 9223372036854775807ul},
            {"9223372036854775808", 9223372036854775808ul},
            {"18446744073709551615", 18446744073709551615ul},
            {"+18446744073709551615", 18446744073709551615ul},
            {"18446744073709551616", boost::none},
            {"-1", 18446744073709551615ul},
            {"-18446744073709551615", 1ul},
            {"-18446744073709551616", boost::none},
            {"1.5", boost::none},
        });
    }

    TEST(LexicalCastTest, BoolTakesExactlyTheTwelveTokens)
    {
        const struct
        {
            const char* text;
            // Nothing means rejected, which differs from an accepted false.
            boost::optional<bool> expected;
        } cases[] = {
            {"true", true},      {"True", true},       {"TRUE", true},        {"t", true},
            {"T", true},         {"1", true},          {"false", false},      {"False", false},
            {"FALSE", false},    {"f", false},         {"F", false},          {"0", false},
            {"tRUE", boost::none}, {"fALSE", boost::none}, {"yes", boost::none}, {"true ", boost::none},
            {" 1", boost::none}, {"", boost::none},    {"2", boost::none},    {"00", boost::none},
        };
        for (const auto& c : cases)
        {
            const std::string narrow(c.text);
            const std::wstring wide(narrow.begin(), narrow.end());
            // BoolFromStr and the cast are held to the same table, so the two cannot drift apart
            // in what they accept. Only all lower case, all upper case and a leading capital pass;
            // "tRUE" does not.
            EXPECT_EQ(Utils::BoolFromStr(narrow), c.expected) << c.text;
            EXPECT_EQ(Utils::BoolFromStr(wide), c.expected) << c.text;
            EXPECT_EQ(TryCast<bool>(narrow), c.expected) << c.text;
            EXPECT_EQ(TryCast<bool>(wide), c.expected) << c.text;
        }
    }

    TEST(LexicalCastTest, DoubleFromText)
    {
        const struct
        {
            const char* text;
            // The finite values are exact in binary, so they can be compared with == and need no
            // tolerance.
            boost::optional<double> expected;
        } cases[] = {
            {"1.5", 1.5},
            {"-2e3", -2000.0},
            {"+0.25", 0.25},
            {"INF", std::numeric_limits<double>::infinity()},
            {"-infinity", -std::numeric_limits<double>::infinity()},
            {"1e", boost::none},
            {"1e+", boost::none},
            {"1.5-", boost::none},
            {" 1.5", boost::none},
            {"1.5 ", boost::none},
            {"1,5", boost::none},
            {"", boost::none},
            {"-", boost::none},
        };
        for (const auto& c : cases)
        {
            const std::string narrow(c.text);
            EXPECT_EQ(TryCast<double>(narrow), c.expected) << c.text;
            EXPECT_EQ(TryCast<double>(std::wstring(narrow.begin(), narrow.end())), c.expected) << c.text;
        }
        // Kept out of the table because NaN is unequal to itself, so EXPECT_EQ would fail even on
        // a correct result.
        for (const char* nan : {"NaN", "nan", "-nan", "nan(123)"})
        {
            const boost::optional<double> v = TryCast<double>(std::string(nan));
            // Must stop the test when the cast was refused, since the next line dereferences the
            // optional.
            ASSERT_TRUE(v) << nan;
            EXPECT_TRUE(std::isnan(*v)) << nan;
        }
    }

    TEST(LexicalCastTest, ValuesToText)
    {
        // Written as a subtraction because 2147483648 does not fit an int; with the minus put
        // before it the literal would have type long and test another conversion.
        EXPECT_EQ(LexicalCast<std::string>(-2147483647 - 1), "-2147483648");
        EXPECT_EQ(LexicalCast<std::wstring>(1234567), L"1234567");
        EXPECT_EQ(LexicalCast<std::string>(static_cast<unsigned short>(65535)), "65535");
        EXPECT_EQ(LexicalCast<std::wstring>(18446744073709551615ul), L"18446744073709551615");
        EXPECT_EQ(LexicalCast<std::string>(-5l), "-5");

        const struct
        {
            // Up to 17 significant digits are written, enough to read the same double back, so 0.1
            // shows as "0.10000000000000001". Trailing zeros and a bare point are dropped: 1.0
            // gives "1". The sign of a NaN is kept.
            double value;
            const char* text;
        } doubles[] = {
            {0.1, "0.10000000000000001"},
            {1.0, "1"},
            {100.0, "100"},
            {-3.19, "-3.1899999999999999"},
            {1e300, "1.0000000000000001e+300"},
            {std::numeric_limits<double>::infinity(), "inf"},
            {-std::numeric_limits<double>::infinity(), "-inf"},
            {std::numeric_limits<double>::quiet_NaN(), "nan"},
            {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
        };
        for (const auto& d : doubles)
        {
            const std::string expected(d.text);
            EXPECT_EQ(LexicalCast<std::string>(d.value), expected);
            EXPECT_EQ(LexicalCast<std::wstring>(d.value), std::wstring(expected.begin(), expected.end()));
        }
    }

    TEST(LexicalCastTest, FloatingPointTextIgnoresACommaCLocale)
    {
        ScopedCommaNumericLocale locale;
        SONVALE_NEED_COMMA_LOCALE(locale);
        // A conversion that followed the C locale would write "0,5" here.
        EXPECT_EQ(LexicalCast<std::string>(0.5), "0.5");
        EXPECT_EQ(LexicalCast<std::wstring>(2.25f), L"2.25");
        // Goes to text and back under the comma locale, so writing and reading both have to use
        // the point.
        EXPECT_DOUBLE_EQ(LexicalCast<double>(LexicalCast<std::string>(-3.19)), -3.19);
    }

    TEST(LexicalCastTest, TextToTextIsACopy)
    {
        // Holds blanks, a tab and a byte that is not valid UTF-8 by itself. Extracting with >>
        // would stop at the first blank, so the text has to be copied whole.
        const std::string text("\xE9 any \t text");
        EXPECT_EQ(LexicalCast<std::string>(text), text);
        EXPECT_EQ(LexicalCast<std::string>(std::string()), "");
    }

    // A scoped enum does not convert to int by itself, so it can be written only through the
    // operator below.
    enum class Colour
    {
        Red,
        Green
    };

    // Stands in the same namespace as Colour, so argument-dependent lookup finds it from inside
    // the cast template.
    std::wostream& operator<<(std::wostream& out, Colour c)
    {
        return out << (c == Colour::Red ? L"Red" : L"Green");
    }

    TEST(LexicalCastTest, AnyStreamableTypeConvertsToWideText)
    {
        EXPECT_EQ(LexicalCast<std::wstring>(Colour::Green), L"Green");
    }

    TEST(LexicalCastTest, FailureMessageNamesBothTypesTheValueAndTheReason)
    {
        try
        {
            LexicalCast<int>(std::string("12x"));
            FAIL() << "no exception";
        }
        catch (const BadLexicalCast& e)
        {
            // The library's name for std::string varies, so it is asked for at run time; 'i' is
            // the name that typeid gives int under the Itanium C++ ABI.
            const std::string src = typeid(std::string).name();
            EXPECT_EQ(e.Message(), L"Can't cast '" + std::wstring(src.begin(), src.end()) +
                                       L"' -> 'i', value '12x': " +
                                       LexCastHelpers::ToWStr(std::string(c_reason)));
            EXPECT_TRUE(e.Payload().empty());
            // The location is the place of the throw inside the header, not the line of the caller
            // in this test.
            EXPECT_THAT(e.GetLocation().file, HasSubstr("LexicalCastV2.h"));
            EXPECT_THAT(e.GetLocation().function, HasSubstr("LexicalCastImpl"));
            EXPECT_THAT(e.Stack(), testing::Not(testing::IsEmpty()));
        }
    }

    TEST(LexicalCastTest, FailureMessageForOtherPairs)
    {
        const std::string wideName = typeid(std::wstring).name();
        const std::wstring wideNameW(wideName.begin(), wideName.end());
        const std::wstring reason = LexCastHelpers::ToWStr(std::string(c_reason));
        // Returns the message of the failure, or "no exception", so a cast that wrongly succeeds
        // shows up as a text mismatch in EXPECT_EQ.
        const auto message = [](auto call) -> std::wstring {
            try
            {
                call();
            }
            catch (const BadLexicalCast& e)
            {
                return e.Message();
            }
            return L"no exception";
        };

        EXPECT_EQ(message([] { LexicalCast<bool>(std::wstring(L"yes")); }),
                  L"Can't cast '" + wideNameW + L"' -> 'b', value 'yes': " + reason);
        // A wide source changes the type name, but its value is shown like a narrow one. 'b', 'm'
        // and 's' stand for bool, unsigned long and short.
        EXPECT_EQ(message([] { LexicalCast<unsigned long>(std::wstring(L"-")); }),
                  L"Can't cast '" + wideNameW + L"' -> 'm', value '-': " + reason);
        EXPECT_EQ(message([] { LexicalCast<short>(std::string("32768")); }),
                  L"Can't cast '" + LexCastHelpers::ToWStr(std::string(typeid(std::string).name())) +
                      L"' -> 's', value '32768': " + reason);
    }

    TEST(LexicalCastTest, NarrowValueShowsOneCharacterPerByte)
    {
        try
        {
            // The two bytes are one character in UTF-8, yet the message has to show U+00C3 and
            // U+00A9: bytes are widened one by one and not decoded, so any byte sequence can be
            // shown.
            LexicalCast<double>(std::string("\xC3\xA9"));
            FAIL() << "no exception";
        }
        catch (const BadLexicalCast& e)
        {
            EXPECT_THAT(e.Message(), HasSubstr(L"value '\u00C3\u00A9'"));
        }
    }

    TEST(LexicalCastTest, DefaultIsReturnedAfterTheHooksSawTheFailure)
    {
        // Must exist before the casts, as it collects the messages of the failures that follow.
        HookLog<BadLexicalCast> hooks;
        EXPECT_EQ(LexicalCast<int>(std::string("abc"), boost::optional<int>(42)), 42);
        // The default true comes from the caller and does not mean that "yes" was understood; the
        // failure is recorded all the same.
        EXPECT_EQ(LexicalCast<bool>(std::string("yes"), boost::optional<bool>(true)), true);
        ASSERT_EQ(hooks.messages.size(), 2u);
        EXPECT_THAT(hooks.messages[0], HasSubstr(L"value 'abc'"));

        EXPECT_EQ(LexicalCast<int>(std::string("17"), boost::optional<int>(42)), 17);
        // Still two: a cast that succeeds ignores its default and reports nothing.
        EXPECT_EQ(hooks.messages.size(), 2u);
    }

    TEST(LexicalCastTest, WithoutDefaultTheFailureReachesTheCaller)
    {
        HookLog<BadLexicalCast> hooks;
        EXPECT_THROW(LexicalCast<int>(std::string("")), BadLexicalCast);
        EXPECT_THROW(LexicalCast<unsigned int>(std::wstring(L"x")), BadLexicalCast);
        // Both failures reached the hooks as well as the caller, so reporting does not depend on a
        // default being given.
        EXPECT_EQ(hooks.messages.size(), 2u);
    }

    struct ThrowsWhenWritten
    {
    };

    // Lets the conversion to text fail with an exception that is not a BadLexicalCast.
    std::wostream& operator<<(std::wostream&, const ThrowsWhenWritten&)
    {
        throw std::runtime_error("writer failed");
    }

    TEST(LexicalCastTest, OtherExceptionsPassThroughEvenWithDefault)
    {
        HookLog<BadLexicalCast> hooks;
        // The default stands in for a BadLexicalCast only. An error from the type's own writer
        // must reach the caller, and the hooks for BadLexicalCast stay silent.
        EXPECT_THROW(LexicalCast<std::wstring>(ThrowsWhenWritten{}, boost::optional<std::wstring>(L"d")),
                     std::runtime_error);
        EXPECT_TRUE(hooks.messages.empty());
    }
}
