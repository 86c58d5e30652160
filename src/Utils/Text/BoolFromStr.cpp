/*
 * Instantiates one shared token match for narrow and wide text, so both accept the same spellings.
 */
#include "Utils/Text/BoolFromStr.h"

namespace Utils
{
    boost::optional<bool> BoolFromStr(const std::string& text)
    {
        return details::BoolFromStrImpl(text);
    }

    boost::optional<bool> BoolFromStr(const std::wstring& text)
    {
        return details::BoolFromStrImpl(text);
    }
}
