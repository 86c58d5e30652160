/*
 * Builds the argument list from argv or from its JSON form, and writes it back as that form or as
 * wide text. Serialize and the ByteArray constructor mirror each other through ArgName: both
 * number the members from 0, and the text is converted between the locale's encoding and UTF-8 on
 * the way.
 */
#include "Utils/App/ArgStringList.h"

#include "Platform/OsVersion.h"
#include "Utils/Formats/JsonNode.h"
#include "Utils/Formats/SimpleJson.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringUtils.h"

namespace Utils
{
    namespace
    {
        std::wstring ArgName(std::size_t index)
        {
            return L"arg" + std::to_wstring(index);
        }
    }

    ArgStringList::ArgStringList(int argc, char** argv)
    {
        // macOS leaves out the arguments for which FilterSpecialArg holds;
        // on Linux every argument stays.
        const bool filterSpecial = Platform::OsVersion::IsOSX();
        for (int i = 0; i < argc; ++i)
        {
            // Only this constructor filters; a list read from JSON keeps such arguments.
            if (filterSpecial && FilterSpecialArg(argv[i]))
                continue;
            push_back(argv[i]);
        }
    }

    ArgStringList::ArgStringList(const ByteArray& bytes)
    {
        if (bytes.IsEmpty())
            return;

        const JsonNode json(Utf8ToWstring(ByteArrayToString(bytes)));
        for (std::size_t i = 0;; ++i)
        {
            // Members are looked up by name, so their order in the text does not matter: with
            // "arg0" and "arg1" present, the lookup of "arg2" fails and ends the loop with two
            // arguments.
            const std::wstring name = ArgName(i);
            if (!json.NodeExists(name))
                break;
            push_back(UnicodeToLocaleString(json[name].AsString()));
        }
    }

    ByteArray ArgStringList::Serialize() const
    {
        JsonObject json;
        for (std::size_t i = 0; i < size(); ++i)
            json.Add(ArgName(i), LocaleStringToUnicode((*this)[i]));
        return ByteArray(WstringToUtf8(json.ToString(JsonSingleLineArrays)));
    }

    std::vector<std::wstring> ArgStringList::ToLocale() const
    {
        std::vector<std::wstring> result;
        result.reserve(size());
        for (const std::string& arg : *this)
            result.push_back(LocaleStringToUnicode(arg));
        return result;
    }

    bool ArgStringList::FilterSpecialArg(const std::string& arg)
    {
        return StartedWithNoCase(arg, "-psn_") || StartedWithNoCase(arg, "-qmljsdebugger");
    }
}
