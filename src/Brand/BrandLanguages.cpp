/*
 * Turns the JSON text of a language list into the code-to-language map and the default code, all
 * within the constructor. The default is read before the loop, so the pass that fills the map can
 * also compare each code with it.
 */
#include "Brand/BrandLanguages.h"

#include <cstddef>

#include "ESS/Assert.h"
#include "Utils/Formats/JsonNode.h"
#include "Utils/Text/StringConv.h"

namespace Brand
{
    BrandLanguages::BrandLanguages(const std::string& jsonText)
    {
        // The list is ASCII with "\u" escapes: no code page applies.
        const Utils::JsonNode root(Utils::WidenBytes(jsonText));
        const Utils::JsonNode& languages = root[L"languages"];
        m_default = root[L"default"].AsString();

        const std::size_t lngCount = languages.SubNodesCount();
        ESS_ASSERT(lngCount > 0 && "No language in node `languages`");

        bool defaultOk = false;
        for (std::size_t i = 0; i < lngCount; ++i)
        {
            const Utils::JsonNode& language = languages[i];
            BrandLanguage item;
            item.m_languageName = language[L"name"].AsString();
            const std::wstring code = language[L"code"].AsString();
            item.m_layout = language[L"layout"].AsString();
            if (code == m_default)
                defaultOk = true;
            m_languages.emplace(code, item);
        }

        ESS_ASSERT(defaultOk && "invalid default data in node `languages`");
        // Not covered by the check above: an element whose code is empty would match an empty
        // default and set defaultOk.
        ESS_ASSERT(!m_default.empty() && "default code not found in node `languages`");
    }
} // namespace Brand
