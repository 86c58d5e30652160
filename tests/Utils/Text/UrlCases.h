/*
 * Tables of parser input, each row pairing a text with the outcome expected from it. Each table is
 * a static local of an inline function, so all source files that include the header share one
 * copy, built at the first call. Rows are aggregates filled by position, so a reordered struct
 * field changes what the rows mean.
 */
#pragma once

// URL and SIP address texts with the parts Utils::UrlParts makes of them.
// The tests check every row; the fuzz seed writer turns every text into a seed.

#include <map>
#include <string>
#include <vector>

namespace UrlTest
{
    using Params = std::map<std::wstring, std::wstring>;

    // A default value means that all parts are empty; rows write it as {}. Only the params are
    // wide and decoded: y=%20 in the row Full is expected as a blank.
    struct Parts
    {
        std::string protocol;
        std::string user;
        std::string host;
        std::string port;
        std::string path;
        // A bare name is present with an empty value, and a '?' with nothing behind it still gives
        // one entry with an empty name. In these rows an empty map therefore means a text without
        // '?'.
        Params params;
    };

    struct UrlCase
    {
        // Becomes part of a GoogleTest name, so it must be unique within its table and made of
        // letters, digits and underscores.
        const char* name;
        std::string text;
        Parts parts;
    };

    inline const std::vector<UrlCase>& UrlCases()
    {
        // The row that fills all parts must stay first, since the test of clear() takes front().
        static const std::vector<UrlCase> c_cases = {
            {"Full",
             "ftp://u:p@nas:21/a/b?x=1&y=%20&z",
             {"ftp", "u:p", "nas", "21", "/a/b", {{L"x", L"1"}, {L"y", L" "}, {L"z", L""}}}},
            {"Empty", "", {}},
            {"HostPortNoScheme", "10.0.0.1:8080/x", {"", "", "10.0.0.1", "8080", "/x", {}}},
            {"SchemeBeforeDottedHost", "ftp://10.0.0.1", {"ftp", "", "10.0.0.1", "", "", {}}},
            {"SchemeWithoutSlashes", "sip:user@pbx", {"sip", "user", "pbx", "", "", {}}},
            {"NameColonPortIsAScheme", "pbx:5060", {"pbx", "", "5060", "", "", {}}},
            {"DottedSchemeBeforeSlashes", "a.b://x", {"a.b", "", "x", "", "", {}}},
            {"DotBeforeTrailingColon", "www.example.com:", {"", "", "www.example.com", "", "", {}}},
            {"CaseKept", "HTTP://Host:80", {"HTTP", "", "Host", "80", "", {}}},
            {"LoneColon", ":", {}},
            {"SchemeAndRootPath", "x:/", {"x", "", "", "", "/", {}}},
            {"UserWithoutScheme", "user@host", {"", "user", "host", "", "", {}}},
            {"FirstAtEndsUser", "sip:a@b@c", {"sip", "a", "b@c", "", "", {}}},
            {"LastColonStartsPort", "http://u@h:1:2", {"http", "u", "h:1", "2", "", {}}},
            {"BracketedHost", "http://[::1]:8080/x", {"http", "", "[::1]", "8080", "/x", {}}},
            {"EmptyQuery", "http://h/p?", {"http", "", "h", "", "/p", {{L"", L""}}}},
            {"QuestionBeforeSlash", "http://h?a=/b", {"http", "", "h", "", "", {{L"a", L"/b"}}}},
            {"FragmentInPath", "http://host/page#frag", {"http", "", "host", "", "/page#frag", {}}},
            {"FragmentInHost", "host#frag", {"", "", "host#frag", "", "", {}}},
            {"FragmentInParams", "http://h?a=1#f", {"http", "", "h", "", "", {{L"a", L"1#f"}}}},
            {"Utf8Param",
             "http://h/?n=%C3%A9&%D1%8F=1",
             {"http", "", "h", "", "/", {{L"n", L"\u00e9"}, {L"\u044f", L"1"}}}},
            {"ValueKeepsEquals",
             "https://h/cb?token=abc==&a=b=c",
             {"https", "", "h", "", "/cb", {{L"token", L"abc=="}, {L"a", L"b=c"}}}},
            {"TrailingPercent", "http://h?k=%4", {"http", "", "h", "", "", {{L"k", L"%4"}}}},
        };
        return c_cases;
    }

    struct SipCase
    {
        const char* name;
        std::string text;
        // The result expected from ParseSipUrl. It is false in the rows where a '<' has no '>'
        // after it; an empty text or empty brackets still succeed.
        bool ok;
        Parts parts; // unused when !ok
    };

    // For "Desk <sip:desk@pbx;transport=tcp>" the text between the brackets is taken and cut at
    // the ';', which leaves sip:desk@pbx. Without brackets the ';' cuts as well.
    inline const std::vector<SipCase>& SipCases()
    {
        static const std::vector<SipCase> c_cases = {
            {"DisplayNameAndTransport", "Desk <sip:desk@pbx;transport=tcp>", true, {"sip", "desk", "pbx", "", "", {}}},
            {"BareWithParams", "sip:100@10.0.0.5:5060;user=phone", true, {"sip", "100", "10.0.0.5", "5060", "", {}}},
            {"HeaderParamsAfterBracket", "<sip:a@b>;tag=1", true, {"sip", "a", "b", "", "", {}}},
            {"FirstCloseAfterOpen", "<sip:a@b>x>", true, {"sip", "a", "b", "", "", {}}},
            {"EmptyBrackets", "<>", true, {}},
            {"Empty", "", true, {}},
            {"NoClose", "Desk <sip:desk@pbx", false, {}},
            {"CloseOnlyBeforeOpen", "> x <", false, {}},
            {"OpenAtEnd", "sip:a@b<", false, {}},
        };
        return c_cases;
    }
} // namespace UrlTest
