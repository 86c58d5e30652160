#pragma once

// The brand file's section "Features": on/off switches by name, the default
// ringtone and the default video provider. Kept for their readers; nothing
// here interprets them.
//
// Failures: no "Features" section (Utils::IniFile::SectionNotFound), no
// "DefaultRingtone" or "DefaultVideoProvider" (ItemNotFound), a switch that
// is no boolean (Utils::IniFileItem::ConvertException).

#include <map>
#include <string>

#include <boost/optional.hpp>

namespace Utils
{
    class IniFileSection;
    class QtIniFile;
} // namespace Utils

namespace Brand
{
    class BrandFeatures
    {
    public:
        void Load(const Utils::QtIniFile& file);
        // The item's boolean, or defaultValue when the section lacks it.
        void LoadFeatureToMap(const Utils::IniFileSection& section, const std::string& name, bool defaultValue);

        // Empty for a name that is not a switch.
        boost::optional<bool> Get(const std::wstring& name) const;

        std::map<std::wstring, bool> m_features;
        std::string m_defaultRingtone;
        std::string m_defaultVideoProvider;
    };
} // namespace Brand
