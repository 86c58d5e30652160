/*
 * Renders a source position as text, for example "a.cpp:12 in f"; the wide form is converted from
 * the narrow one, so both follow the same rules.
 */
#include "ESS/CppLocation.h"

#include "Utils/Text/StringConv.h"

namespace ESS
{
    std::string CppLocation::ToString() const
    {
        // BaseException::WhatMsg relies on this empty result to leave out its " @ " part.
        if (file == nullptr)
            return std::string();
        std::string s(file);
        s += ':';
        s += std::to_string(line);
        s += " in ";
        if (function != nullptr)
            s += function;
        return s;
    }

    std::wstring CppLocation::ToStringW() const
    {
        return Utils::LocaleStringToUnicode(ToString());
    }
}
