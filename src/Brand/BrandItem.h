#pragma once

// The brands of the brand file. Every key of a brand is looked up in the
// brand's own section (named as the brand) first and then in "Brands", which
// so holds the defaults of all brands; a brand needs no section of its own.
//
// BrandItem is one brand; BrandItems holds all of them with the current one.
// Neither locks: the brand configuration guards the current brand with its
// own lock. Records are not changed after loading; Load replaces them all,
// so references and m_pCurBrand end there, while a pointer from
// GetBrand(id) keeps its record alive.
//
// Failures of loading: Utils::IniFile::SectionNotFound (no "Brands"),
// Utils::IniFileSection::ItemNotFound (no "DefaultBrand" or "Brands" item),
// Utils::IniFileItem::ConvertException (a bad boolean), BadLexicalCast (a bad
// "BrandId") and the language list's errors. Fatal: a key in neither place
// ("Brand item not found: <key>"), a brand with more languages than the
// common list, an empty "DefaultBrand", an empty brand list ("No brands were
// specified."), a name that is not a brand ("Brand not found in brands:
// <name>").

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Brand/BrandLanguages.h"

namespace Utils
{
    class IniFileItem;
    class QtIniFile;
} // namespace Utils

namespace Brand
{
    class BrandItem
    {
    public:
        // URL key name to the field it fills.
        using URLsMap = std::map<std::string, std::string*>;
        using ConstURLsMap = std::map<std::string, const std::string*>;

        // Sets every field; more languages than defaultLanguagesSize is fatal.
        void Load(const Utils::QtIniFile& file, const std::string& name, std::uint32_t defaultLanguagesSize);

        static const Utils::IniFileItem& GetBrandItem(const Utils::QtIniFile& file, const std::string& name,
                                                      const std::string& key);
        static std::string GetBrandItemStr(const Utils::QtIniFile& file, const std::string& name,
                                           const std::string& key);

        // "URLSupport", "URLForgotPassword", "URLPlatformServer",
        // "URLUserGuide", "URLUpdateServer" and "URLCtaJsonUpdate".
        static URLsMap GetURLsMap(BrandItem& item);
        static ConstURLsMap GetURLsMap(const BrandItem& item);

        std::string m_urlPlatformServer;
        bool m_syncLanguages = true;
        bool m_dataCollectionEnabled = false;
        std::string m_dataCollectionPath;
        std::string m_name;
        std::string m_countryName;
        std::string m_defaultBrand;
        std::string m_urlSupport;
        std::string m_urlForgotPassword;
        std::string m_urlUserGuide;
        std::string m_urlUpdateServer;
        std::string m_urlCtaJsonUpdate;
        std::string m_uriScheme;
        std::int64_t m_brandId = 0;
        std::string m_redirectUri;
        std::string m_serviceWebUserSettings;
        std::string m_serviceWebPhoneSystem;
        BrandLanguages m_languages;
        bool m_hasOldFaxTemplates = false;
        bool m_emergencyAlert = false;
        bool m_qmAppAvailable = false;
    };

    class BrandItems
    {
    public:
        using BrandPtr = std::shared_ptr<BrandItem>;

        // Reads every listed brand; the first listed one becomes current.
        void Load(const Utils::QtIniFile& file);

        // Both make the named brand current.
        void Set(const std::string& name);
        void SetBrand(const std::string& name);

        const BrandItem& GetDefaultBrand() const;
        const BrandItem& GetBrand(const std::string& name) const;
        // Of several brands with the id, the one whose name sorts last.
        BrandPtr GetBrand(std::uint32_t id) const;
        // Of several brands of the country, the one whose name sorts last;
        // none: the default brand.
        const BrandItem& GetBrandByCountry(const std::string& countryName) const;
        // The one brand of the country; none or several: the default brand's name.
        std::string GetBrandNameByCountry(const std::string& countryName) const;
        // The first brand in name order with the id; none: empty.
        std::string GetBrandNameById(std::int64_t id) const;
        // Sorted, each once.
        std::vector<std::wstring> GetUriSchemes() const;

        const BrandItem* m_pCurBrand = nullptr; // points into m_brands
        std::map<std::string, BrandPtr> m_brands;
        std::vector<std::string> m_brandNames; // in the order of the "Brands" list
        BrandLanguages m_defaultLanguages;
        std::string m_defaultBrandName;
    };
} // namespace Brand
