#pragma once

// A language list of the brand file: the JSON text of an "LngList" item, a
// member "languages" (an array of objects with the strings "name", "code" and
// "layout") and a member "default" naming one of the codes.
//
//     {"languages":[{"name":"English","code":"en","layout":"us"}],"default":"en"}
//
// The text is ASCII with "\u" escapes for anything beyond; it is widened byte
// by byte, never decoded through a code page.
//
// Failures: a text that does not parse or lacks a member throws
// Utils::JsonNode::Error. Fatal: an empty "languages" array, a "default"
// naming no code of it, an empty "default".

#include <map>
#include <string>

namespace Brand
{
    class BrandLanguages
    {
    public:
        struct BrandLanguage
        {
            std::wstring m_languageName;
            std::wstring m_layout;
        };

        // Code to language; of two elements with one code the first is kept.
        using LanguageMap = std::map<std::wstring, BrandLanguage>;

        BrandLanguages() = default;
        explicit BrandLanguages(const std::string& jsonText);

        LanguageMap m_languages;
        std::wstring m_default;
    };
} // namespace Brand
