/*
 * Checks how ParseSwitches turns a list of arguments into items, each a switch name with the
 * values that follow it, and which error text a malformed list gives. Show flattens the items into
 * one string, so a table row can hold arguments, error and items side by side.
 */
#include "AppUtils/SwitchParser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{
    // "name[v1,v2] name2[]" for the items, in order.
    std::wstring Show(const std::vector<AppUtils::CmdItem>& items)
    {
        std::wstring res;
        for (const auto& item : items)
        {
            if (!res.empty())
                res += L" ";
            res += item.name + L"[";
            // A single empty value prints as "a[]", the same as no value, so a test about empty
            // values has to compare the vectors themselves.
            for (std::size_t i = 0; i < item.values.size(); ++i)
                res += (i == 0 ? L"" : L",") + item.values[i];
            res += L"]";
        }
        return res;
    }

    struct SwitchCase
    {
        std::vector<std::wstring> args;
        std::wstring error;
        std::wstring items;
    };

    TEST(SwitchParser, ArgumentTable)
    {
        // Two leading dashes make a switch and only those two are dropped: "---x" is named "-x",
        // while "-x" after a switch is a value. Repeated names stay separate items.
        const std::vector<SwitchCase> cases = {
            {{}, L"", L""},
            {{L"--a", L"x", L"y", L"--b"}, L"", L"a[x,y] b[]"},
            {{L"x", L"--a"}, L"First arg is not switch", L""},
            {{L"-x", L"--a"}, L"First arg is not switch", L""},
            {{L"", L"--a"}, L"First arg is not switch", L""},
            {{L"--a", L"-x"}, L"", L"a[-x]"},
            {{L"--a", L"--", L"b"}, L"Empty switch", L""},
            {{L"--"}, L"Empty switch", L""},
            {{L"--A", L"--a"}, L"", L"A[] a[]"},
            {{L"--a", L"1", L"--a", L"2"}, L"", L"a[1] a[2]"},
            {{L"---x", L"-", L"--x y"}, L"", L"-x[-] x y[]"},
            {{L"--cr-crash-count", L"3"}, L"", L"cr-crash-count[3]"},
        };
        for (std::size_t i = 0; i < cases.size(); ++i)
        {
            const auto res = AppUtils::ParseSwitches(cases[i].args);
            EXPECT_EQ(res.error, cases[i].error) << "case " << i;
            EXPECT_EQ(Show(res.items), cases[i].items) << "case " << i;
        }
    }

    TEST(SwitchParser, ValuesKeepEmptyArguments)
    {
        const auto res = AppUtils::ParseSwitches({L"--a", L"", L"x"});
        ASSERT_TRUE(res.error.empty());
        ASSERT_EQ(res.items.size(), 1u);
        EXPECT_EQ(res.items[0].values, (std::vector<std::wstring>{L"", L"x"}));
    }
}
