/*
 * Groups a flat argument list in one pass: each switch appends an item, and each other argument
 * joins the last item. An error discards what was gathered.
 */
#include "AppUtils/SwitchParser.h"

#include "ESS/Assert.h"

namespace AppUtils
{
    namespace
    {
        const std::wstring c_switchPrefix = L"--";

        bool IsSwitch(const std::wstring& arg)
        {
            // An argument shorter than the prefix, such as "-" or an empty one, compares unequal
            // and counts as a value.
            return arg.compare(0, c_switchPrefix.size(), c_switchPrefix) == 0;
        }

        SwitchParserResult Failed(const std::wstring& error)
        {
            SwitchParserResult res;
            res.error = error;
            return res;
        }
    }

    SwitchParserResult ParseSwitches(const std::vector<std::wstring>& args)
    {
        // An empty list passes and gives no items and no error.
        if (!args.empty() && !IsSwitch(args.front()))
            return Failed(L"First arg is not switch");

        std::vector<CmdItem> res;
        for (const auto& arg : args)
        {
            if (IsSwitch(arg))
            {
                if (arg.size() == c_switchPrefix.size())
                    return Failed(L"Empty switch");
                res.push_back(CmdItem{arg.substr(c_switchPrefix.size()), {}});
                continue;
            }
            // The first argument is a switch, so a value always has one before it.
            ESS_ASSERT(!res.empty());
            res.back().values.push_back(arg);
        }
        SwitchParserResult ok;
        ok.items = std::move(res);
        return ok;
    }
}
