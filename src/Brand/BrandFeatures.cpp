/*
 * Sorts the items of one section into two named texts and a map of switches. Switches are found by
 * walking the section, so a new one in the file needs no change in the code. A lookup tells a
 * switch that is off from one that does not exist.
 */
#include "Brand/BrandFeatures.h"

#include "Utils/Formats/IniFile.h"
#include "Utils/Text/StringConv.h"

namespace Brand
{
    namespace
    {
        const std::string c_sectionFeatures = "Features";
        const std::string c_defaultRingtone = "DefaultRingtone";
        const std::string c_defaultVideoProvider = "DefaultVideoProvider";
    } // namespace

    void BrandFeatures::Load(const Utils::QtIniFile& file)
    {
        const Utils::IniFileSection* pSection = file.SectionByName(c_sectionFeatures);
        if (pSection == nullptr)
            file.ThrowSectionNotFound(c_sectionFeatures);

        for (std::size_t i = 0; i < pSection->m_items.Size(); ++i)
        {
            const std::string& name = pSection->m_items[i]->m_name;
            // The two texts are left out because reading them as booleans would throw.
            if (name != c_defaultRingtone && name != c_defaultVideoProvider)
                LoadFeatureToMap(*pSection, name, true);
        }

        // No default is given, so a missing item throws.
        m_defaultRingtone = pSection->GetItemValue(c_defaultRingtone);
        m_defaultVideoProvider = pSection->GetItemValue(c_defaultVideoProvider);
    }

    void BrandFeatures::LoadFeatureToMap(const Utils::IniFileSection& section, const std::string& name,
                                         bool defaultValue)
    {
        const Utils::IniFileItem* pItem = section.FindItem(name);
        // The default covers only a missing item; one that is present but no boolean throws. Load
        // passes names taken from the section itself.
        m_features[Utils::LocaleStringToUnicode(name)] = (pItem == nullptr) ? defaultValue : pItem->AsBool();
    }

    boost::optional<bool> BrandFeatures::Get(const std::wstring& name) const
    {
        const auto it = m_features.find(name);
        if (it == m_features.end())
            return boost::none;
        return it->second;
    }
} // namespace Brand
