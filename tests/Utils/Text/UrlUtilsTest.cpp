/*
 * Checks percent-encoding, scheme cutting, URL and SIP address parsing, query parameters and URL
 * building in Utils, mostly with tables of input and expected output. The shared tables run as
 * parameterized tests, one test for each row, while the small local tables are looped over inside
 * a single test. Whole parse results are compared through ExpectParts. The last group changes the
 * process-wide locale codec of Qt and resets it after each test, so the order of tests does not
 * matter.
 */
#include "Utils/Text/UrlUtils.h"

#include <QTextCodec>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/ScopedCtype.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/UrlCases.h"

namespace UrlTest
{
    // GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
    // UrlCase. A failing row is then shown by its name instead of a dump of its bytes.
    void PrintTo(const UrlCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    void PrintTo(const SipCase& c, std::ostream* os)
    {
        *os << c.name;
    }
} // namespace UrlTest

namespace UrlTest
{
    namespace
    {

        // Uses EXPECT, not ASSERT, so one wrong part does not hide the others. Failures are
        // reported at these lines, not at the caller's.
        void ExpectParts(const Parts& expected, const Utils::UrlParts& url)
        {
            EXPECT_EQ(expected.protocol, url.m_protocol);
            EXPECT_EQ(expected.user, url.m_user);
            EXPECT_EQ(expected.host, url.m_host);
            EXPECT_EQ(expected.port, url.m_port);
            EXPECT_EQ(expected.path, url.m_path);
            EXPECT_EQ(expected.params, url.m_params);
        }

        // ---------------------------------------------------------------------

        struct TextCase
        {
            std::string in;
            std::string out;
        };

        // The encoder works byte by byte: the two UTF-8 bytes of U+00E9 become two triples with
        // upper-case digits. Unlike UrlEncode it also encodes '-', '.', '_' and '~'.
        TEST(UrlEncodingTest, EncodeUrlParamKeepsOnlyAsciiLettersAndDigits)
        {
            // The row with a zero byte gives its length, because a string built from the literal
            // alone would end before that byte.
            const std::vector<TextCase> cases = {
                {"", ""},
                {"Az09", "Az09"},
                {"a b-c~", "a%20b%2Dc%7E"},
                {"._!*", "%2E%5F%21%2A"},
                {"\xc3\xa9", "%C3%A9"},
                {std::string("\x00\xff", 2), "%00%FF"},
            };
            for (const TextCase& c : cases)
                EXPECT_EQ(c.out, Utils::EncodeURLParam(c.in)) << c.in;
            // The wide form goes through UTF-8, so one wide character can give several triples.
            EXPECT_EQ(L"%C3%A9%20x", Utils::EncodeURLParam(std::wstring(L"\u00e9 x")));
        }

        // The second argument decides only about the reserved characters. A '%' is encoded in both
        // modes, so text that is encoded already gets encoded again: "%41" would become "%2541".
        TEST(UrlEncodingTest, UrlEncodeKeepsUnreservedAndOptionallyReserved)
        {
            struct Case
            {
                std::string in;
                std::string keepReserved;
                std::string encodeReserved;
            };
            const std::vector<Case> cases = {
                {"a b/c?d=e", "a%20b/c?d=e", "a%20b%2Fc%3Fd%3De"},
                {"-._~AZaz09", "-._~AZaz09", "-._~AZaz09"},
                {"!#$&'()*+,/:;=?@[]", "!#$&'()*+,/:;=?@[]", "%21%23%24%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D"},
                {"%\"<>\\^`{|}", "%25%22%3C%3E%5C%5E%60%7B%7C%7D", "%25%22%3C%3E%5C%5E%60%7B%7C%7D"},
                {std::string("\x00\xd1\x8f", 3), "%00%D1%8F", "%00%D1%8F"},
            };
            for (const Case& c : cases)
            {
                EXPECT_EQ(c.keepReserved, Utils::UrlEncode(c.in, false)) << c.in;
                EXPECT_EQ(c.encodeReserved, Utils::UrlEncode(c.in, true)) << c.in;
            }
            EXPECT_EQ(L"%D1%8F/x", Utils::UrlEncode(std::wstring(L"\u044f/x"), false));
        }

        // In "a+b%41%zz%" the %41 becomes A, while %zz has no hex digits and the last '%' has
        // nothing behind it, so both are copied. In "%%41" the first '%' is copied alone and
        // decoding goes on at the second, which gives "%A".
        TEST(UrlEncodingTest, UrlDecodeTakesOnlyWholeHexTriples)
        {
            struct Case
            {
                std::string in;
                // Only a literal '+' turns into a blank. "%2B+" gives "+ ", so a plus that comes
                // out of a triple is not converted again.
                std::string plusIsSpace;
                std::string plusKept;
            };
            const std::vector<Case> cases = {
                {"a+b%41%zz%", "a bA%zz%", "a+bA%zz%"},
                {"%4", "%4", "%4"},
                {"x%", "x%", "x%"},
                {"%4g%g4", "%4g%g4", "%4g%g4"},
                {"%%41", "%A", "%A"},
                {"%c3%A9", "\xc3\xa9", "\xc3\xa9"},
                {"%00", std::string(1, '\0'), std::string(1, '\0')},
                {"%2B+", "+ ", "++"},
                {"", "", ""},
            };
            for (const Case& c : cases)
            {
                EXPECT_EQ(c.plusIsSpace, Utils::UrlDecode(c.in, true)) << c.in;
                EXPECT_EQ(c.plusKept, Utils::UrlDecode(c.in, false)) << c.in;
            }
            // The decoded bytes C3 A9 are joined as UTF-8 into one wide character, and the
            // unfinished '%' at the end stays.
            EXPECT_EQ(L"\u00e9 x%", Utils::UrlDecode(std::wstring(L"%C3%A9+x%"), true));
        }

        TEST(UrlEncodingTest, DecodingUndoesBothEncoders)
        {
            // Holds each byte value once, zero and bytes that are not valid UTF-8 included, so the
            // narrow functions must treat text as plain bytes.
            std::string all;
            // The counter is an int because a char could not reach 256 and the loop would not end.
            for (int c = 0; c < 256; ++c)
                all += static_cast<char>(c);
            // Both plus modes give the input back because the encoders write '+' as %2B. UrlEncode
            // that keeps reserved characters is left out: its bare '+' would come back as a blank
            // in the first mode.
            for (bool plusIsSpace : {false, true})
            {
                EXPECT_EQ(all, Utils::UrlDecode(Utils::EncodeURLParam(all), plusIsSpace));
                EXPECT_EQ(all, Utils::UrlDecode(Utils::UrlEncode(all, true), plusIsSpace));
            }
            // U+1F600 lies above U+FFFF and takes four UTF-8 bytes, so long sequences are covered
            // too.
            const std::wstring wide = L"\u00e9 \u4e2d+%&=\U0001F600";
            EXPECT_EQ(wide, Utils::UrlDecode(Utils::EncodeURLParam(wide), true));
        }

        // ---------------------------------------------------------------------

        TEST(UrlProtocolTest, GetAndCutUpperCaseTheSchemeOrTheDefault)
        {
            struct Case
            {
                std::wstring url;
                // The default is upper-cased like a scheme from the text: "tel" is passed and TEL
                // expected. It applies only without a colon; ":x" has one, so its scheme is empty.
                std::wstring protocol;
                std::wstring rest;
            };
            const std::vector<Case> cases = {
                {L"sip:100@pbx", L"SIP", L"100@pbx"},
                {L"ftp://server/path", L"FTP", L"server/path"},
                {L"sip:x", L"SIP", L"x"},
                {L"100@pbx", L"TEL", L"100@pbx"},
                {L"a:/b", L"A", L"/b"},
                {L"a:///b", L"A", L"/b"},
                {L":x", L"", L"x"},
                {L"x:", L"X", L""},
                {L"", L"TEL", L""},
            };
            for (const Case& c : cases)
            {
                EXPECT_EQ(c.protocol, Utils::GetUrlProtocol(c.url, L"tel")) << c.url;
                // CutUrlProtocol shortens its argument in place, so it gets a copy and c.url stays
                // whole for the messages.
                std::wstring url = c.url;
                EXPECT_EQ(c.protocol, Utils::CutUrlProtocol(url, L"tel")) << c.url;
                EXPECT_EQ(c.rest, url) << c.url;
            }
        }

        // ---------------------------------------------------------------------

        class UrlParseTest : public testing::TestWithParam<UrlCase>
        {
        };

        TEST_P(UrlParseTest, SplitsIntoParts)
        {
            Utils::UrlParts url;
            // Left-overs of an earlier parse must go.
            ASSERT_TRUE(url.ParseUrl("old://o@p:1/q?r=s"));
            // Success is expected for the whole table, even for the empty text and the lone colon.
            ASSERT_TRUE(url.ParseUrl(GetParam().text));
            ExpectParts(GetParam().parts, url);
        }

        // The last argument names each test after its row, so a failure reads like
        // Cases/UrlParseTest.SplitsIntoParts/Full.
        INSTANTIATE_TEST_SUITE_P(Cases, UrlParseTest, testing::ValuesIn(UrlCases()),
                                 [](const testing::TestParamInfo<UrlCase>& p) { return p.param.name; });

        class SipParseTest : public testing::TestWithParam<SipCase>
        {
        };

        TEST_P(SipParseTest, TakesTheBracketedAddressWithoutItsParameters)
        {
            const SipCase& c = GetParam();
            Utils::UrlParts url;
            // Fills all parts first, so the test can tell a result that was replaced from one left
            // alone.
            ASSERT_TRUE(url.ParseUrl("old://o@p:1/q?r=s"));
            ASSERT_EQ(c.ok, url.ParseSipUrl(c.text));
            // A refused text must leave the earlier parse whole, from the scheme old to the param
            // r=s. After a success nothing of it may remain.
            if (c.ok)
                ExpectParts(c.parts, url);
            else
                ExpectParts({"old", "o", "p", "1", "/q", {{L"r", L"s"}}}, url);
        }

        INSTANTIATE_TEST_SUITE_P(Cases, SipParseTest, testing::ValuesIn(SipCases()),
                                 [](const testing::TestParamInfo<SipCase>& p) { return p.param.name; });

        // ---------------------------------------------------------------------

        struct QueryCase
        {
            std::string query;
            Params params;
        };

        // Pieces are split before they are decoded, so in "x=%26%3D&%3D=y" the encoded '&' and '='
        // separate nothing and end up in a value and a name. "a=1&&b=2" has three pieces, and the
        // empty one in the middle adds an empty name. In "a=1&a" the later bare name overwrites
        // the 1 with an empty value.
        TEST(UrlParamsTest, EachPieceSplitsAtItsFirstEqualsAndTheLastNameWins)
        {
            const std::vector<QueryCase> cases = {
                {"token=abc==", {{L"token", L"abc=="}}},
                {"a=b=c", {{L"a", L"b=c"}}},
                {"a==", {{L"a", L"="}}},
                {"a=1&a=2", {{L"a", L"2"}}},
                {"a=1&a", {{L"a", L""}}},
                {"a&a=1", {{L"a", L"1"}}},
                {"", {{L"", L""}}},
                {"&", {{L"", L""}}},
                {"a=1&&b=2", {{L"a", L"1"}, {L"", L""}, {L"b", L"2"}}},
                {"=v", {{L"", L"v"}}},
                {"x=%26%3D&%3D=y", {{L"x", L"&="}, {L"=", L"y"}}},
                {"q=a+b%2B", {{L"q", L"a b+"}}},
                {"n=%C3%A9", {{L"n", L"\u00e9"}}},
                {"k=%zz%4", {{L"k", L"%zz%4"}}},
            };
            for (const QueryCase& c : cases)
            {
                // Each row needs a new object, because ParseParams keeps the params that are there
                // already.
                Utils::UrlParts url;
                url.ParseParams(c.query);
                EXPECT_EQ(c.params, url.m_params) << c.query;
            }
        }

        TEST(UrlParamsTest, ParseParamsAddsToTheParamsAlreadyThere)
        {
            Utils::UrlParts url;
            url.ParseUrl("http://h?a=1&b=2");
            // Here b is overwritten, c is added and a stays; the host from the earlier parse is
            // not touched.
            url.ParseParams("b=3&c");
            EXPECT_EQ((Params{{L"a", L"1"}, {L"b", L"3"}, {L"c", L""}}), url.m_params);
            EXPECT_EQ("h", url.m_host);
        }

        TEST(UrlParamsTest, LookupsOfPresentAndMissingNames)
        {
            Utils::UrlParts url;
            url.ParseUrl("x?a=1&e=");
            EXPECT_TRUE(url.ParamExist(L"a"));
            // A name with an empty value counts as present, which is why GetParam below returns
            // the empty value for e and not the default.
            EXPECT_TRUE(url.ParamExist(L"e"));
            // Names are compared with their case.
            EXPECT_FALSE(url.ParamExist(L"A"));
            EXPECT_EQ(L"1", url.GetParamThrow(L"a"));
            EXPECT_EQ(L"1", url[L"a"]);
            EXPECT_EQ(L"", url.GetParam(L"e", L"dflt"));
            EXPECT_EQ(L"dflt", url.GetParam(L"m", L"dflt"));

            // The unary plus turns each lambda into a plain function pointer. Without it the two
            // would have different types and could not stand in one braced list.
            for (const auto& get : {+[](const Utils::UrlParts& u) { return u.GetParamThrow(L"m"); },
                                    +[](const Utils::UrlParts& u) { return u[L"m"]; }})
            {
                // A try block instead of EXPECT_THROW, since the text of the exception is checked
                // too. Both lookups must throw; operator[] does not add a missing name as that of
                // std::map would.
                try
                {
                    get(url);
                    // Reached only when the lookup returned. The failure is not fatal, so the
                    // second lookup is still tried.
                    ADD_FAILURE() << "no exception";
                }
                catch (const std::out_of_range& e)
                {
                    // An exact comparison, with both blanks after the colon.
                    EXPECT_STREQ("map::at:  key not found", e.what());
                }
            }
        }

        TEST(UrlParamsTest, ClearEmptiesEveryPart)
        {
            Utils::UrlParts url;
            // The first row fills all six parts, so a part that clear() forgot would show.
            url.ParseUrl(UrlCases().front().text);
            url.clear();
            ExpectParts(Parts(), url);
        }

        // ---------------------------------------------------------------------

        TEST(UrlMakeTest, ParamsAreEncodedInKeyOrder)
        {
            // The map sorts by name, so a comes before b although it is listed second.
            EXPECT_EQ("/p?a=x%20y&b=2", Utils::MakeURL("/p", {{"b", "2"}, {"a", "x y"}}));
            // Without params no '?' is added. The map type is spelled out to pick the narrow form.
            EXPECT_EQ("/p", Utils::MakeURL("/p", std::map<std::string, std::string>()));
            EXPECT_EQ("", Utils::MakeEncodedParams(std::map<std::string, std::string>()));
            // One entry with an empty name and value still gives "?=", so it differs from having
            // no params.
            EXPECT_EQ("?=", Utils::MakeEncodedParams({{"", ""}}));
            EXPECT_EQ(L"/p?k=%C3%A9&l=%2B", Utils::MakeURL(L"/p", {{L"l", L"+"}, {L"k", L"\u00e9"}}));
            EXPECT_EQ(L"/p", Utils::MakeURL(L"/p", std::map<std::wstring, std::wstring>()));
        }

        TEST(UrlMakeTest, ParsingAMadeUrlGivesTheParamsBack)
        {
            // Names and values hold separators, a plus and text that looks like a triple. The
            // value "%41" is sent as "%2541" and must come back as its three characters, not as A.
            const std::map<std::wstring, std::wstring> params = {
                {L"a b", L"x&y=z"}, {L"+", L"%41"}, {L"", L"\u00e9\U0001F600"}, {L"\u044f", L""}};
            Utils::UrlParts url;
            // Narrowed explicitly as UTF-8, because the wide ParseUrl would use the locale's codec
            // and make the result depend on the machine.
            url.ParseUrl(Utils::WstringToUtf8(Utils::MakeURL(L"http://h/p", params)));
            EXPECT_EQ(params, url.m_params);
            EXPECT_EQ("/p", url.m_path);
        }

        // ---------------------------------------------------------------------

        // The wide form narrows with the locale's encoding, so the locale is set here.
        class UrlWideTest : public testing::Test
        {
        protected:
            // A null codec makes Qt go back to the one of the locale. TearDown also runs after a
            // failed ASSERT, so no test here leaves its codec to the next.
            void TearDown() override { QTextCodec::setCodecForLocale(nullptr); }
        };

        TEST_F(UrlWideTest, NarrowsWithAUtf8Locale)
        {
            const ScopedCtype ctype("C.UTF-8");
            ASSERT_TRUE(ctype.Ok());
            QTextCodec::setCodecForLocale(nullptr); // Qt takes the locale's codec again
            // The expected bytes below are UTF-8, so the test stops here if Qt chose another
            // codec.
            ASSERT_EQ("UTF-8", QTextCodec::codecForLocale()->name().toStdString());

            Utils::UrlParts url;
            // Mixes raw wide letters with percent-encoded ones. Host and path are expected as
            // UTF-8 bytes, while both kinds of params come out as wide characters.
            ASSERT_TRUE(url.ParseUrl(std::wstring(L"http://\u0445\u043e\u0441\u0442:8/\u043f?\u0438=\u0437&n=%C3%A9")));
            ExpectParts({"http",
                         "",
                         "\xd1\x85\xd0\xbe\xd1\x81\xd1\x82",
                         "8",
                         "/\xd0\xbf",
                         {{L"\u0438", L"\u0437"}, {L"n", L"\u00e9"}}},
                        url);
        }

        // Wide text from outside may hold a lone surrogate or a byte-order mark
        // alone, which the locale conversion once turned into nothing, a fatal
        // end; each parses, as a replacement character or as the mark.
        TEST_F(UrlWideTest, TextUtf32CannotHoldParsesAsReplacementCharacters)
        {
            // Set by hand, so the expected bytes do not depend on the locale of the machine.
            QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
            const std::wstring high(1, wchar_t(0xDB69));
            const std::wstring low(1, wchar_t(0xDC00));
            // U+FFFD as UTF-8. In the narrow parts below a replaced character takes these three
            // bytes, in a param it is the single wide character.
            const std::string fffd = "\xef\xbf\xbd";
            const struct
            {
                // One row holds 0x110000, the first value above the last code point U+10FFFF, so
                // it is replaced like a surrogate. Such a value needs a 32-bit wchar_t.
                std::wstring text;
                Parts parts;
            } cases[] = {
                {high, {"", "", fffd, "", "", {}}},
                {low, {"", "", fffd, "", "", {}}},
                {L"\ufeff", {"", "", "\xef\xbb\xbf", "", "", {}}},
                {L"\ufeff" + low, {"", "", "\xef\xbb\xbf" + fffd, "", "", {}}},
                {std::wstring(1, wchar_t(0x110000)), {"", "", fffd, "", "", {}}},
                {L"http://h/" + high, {"http", "", "h", "", "/" + fffd, {}}},
                {L"sip:" + low + L"@h:1?a=" + high, {"sip", fffd, "h", "1", "", {{L"a", L"\ufffd"}}}},
            };
            for (const auto& c : cases)
            {
                Utils::UrlParts url;
                ASSERT_TRUE(url.ParseUrl(c.text));
                ExpectParts(c.parts, url);
            }
        }

        // Two encodings meet in one text. The raw letter U+044F narrows to the single byte FF of
        // Windows-1251, while the triples %C3%A9 are still decoded as UTF-8 and give U+00E9.
        TEST_F(UrlWideTest, NarrowsWithTheLocaleCodecNotUtf8)
        {
            QTextCodec* pCodec = QTextCodec::codecForName("Windows-1251");
            // Checked before use, since setting a null codec would quietly select the locale's own
            // one.
            ASSERT_NE(nullptr, pCodec);
            QTextCodec::setCodecForLocale(pCodec);

            Utils::UrlParts url;
            ASSERT_TRUE(url.ParseUrl(std::wstring(L"sip:\u044f@\u0445\u043e\u0441\u0442?n=%C3%A9")));
            ExpectParts({"sip", "\xff", "\xf5\xee\xf1\xf2", "", "", {{L"n", L"\u00e9"}}}, url);
        }
    } // namespace
} // namespace UrlTest
