/*
 * Reads the brands and finds them by name, id or country. Each value is looked up in the section
 * named after the brand and then in the shared section, so a brand's section needs to hold only
 * what differs. Loading the set builds all the listed brands and makes the first current; the
 * common language list must be filled before. The current brand is a plain pointer to an object
 * that the map owns, so the map must outlive its use.
 */
#include "Brand/BrandItem.h"

#include <set>

#include "Brand/BrandConstants.h"
#include "ESS/Assert.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringSplit.h"

namespace Brand
{
    namespace
    {
        const std::string c_itemDefaultBrand = "DefaultBrand";
        // An item inside the section of the same name: the list of brands.
        const std::string c_itemBrands = "Brands";

        bool ReadBool(const Utils::QtIniFile& file, const std::string& name, const std::string& key)
        {
            return BrandItem::GetBrandItem(file, name, key).AsBool();
        }
    } // namespace

    void BrandItem::Load(const Utils::QtIniFile& file, const std::string& name, std::uint32_t defaultLanguagesSize)
    {
        m_name = name;

        m_uriScheme = GetBrandItemStr(file, name, "URIScheme");
        m_syncLanguages = ReadBool(file, name, "SyncLanguages");
        m_serviceWebUserSettings = GetBrandItemStr(file, name, "ServiceWebUserSettings");
        m_serviceWebPhoneSystem = GetBrandItemStr(file, name, "ServiceWebPhoneSystem");
        m_hasOldFaxTemplates = ReadBool(file, name, "HasOldFaxTemplates");
        m_emergencyAlert = ReadBool(file, name, "EmergencyAlert");
        m_countryName = GetBrandItemStr(file, name, "CountryName");
        m_defaultBrand = GetBrandItemStr(file, name, "DefaultBrand");
        m_dataCollectionEnabled = ReadBool(file, name, "DataCollectionEnabled");
        m_dataCollectionPath = GetBrandItemStr(file, name, "DataCollectionPath");

        m_languages = BrandLanguages(GetBrandItemStr(file, name, "LngList"));
        ESS_ASSERT(m_languages.m_languages.size() <= defaultLanguagesSize &&
                   "Region langList must be subarray of common langList");

        // The id must be a number; other text makes the cast throw.
        m_brandId = LexicalCast<std::int64_t>(GetBrandItemStr(file, name, "BrandId"));
        m_redirectUri = GetBrandItemStr(file, name, "RedirectUri");
        m_qmAppAvailable = ReadBool(file, name, "QMAppAvailable");

        // The map holds pointers to this object's own members, so writing through them fills the
        // fields. An entry added to GetURLsMap is therefore loaded here and also becomes a
        // placeholder in BrandConfig, and it must exist in the file.
        for (const auto& url : GetURLsMap(*this))
            *url.second = GetBrandItemStr(file, name, url.first);
    }

    const Utils::IniFileItem& BrandItem::GetBrandItem(const Utils::QtIniFile& file, const std::string& name,
                                                      const std::string& key)
    {
        // A brand without a section of its own is valid and takes everything from the shared one.
        // An own item wins even when its value is empty, so a brand can blank out a shared value.
        if (const Utils::IniFileSection* pOwn = file.SectionByName(name))
        {
            if (const Utils::IniFileItem* pItem = pOwn->FindItem(key))
                return *pItem;
        }
        const Utils::IniFileSection* pBrands = file.SectionByName(Constants::c_sectionBrands);
        if (pBrands == nullptr)
            file.ThrowSectionNotFound(Constants::c_sectionBrands);
        const Utils::IniFileItem* pItem = pBrands->FindItem(key);
        // A key found in neither section is fatal, while a missing shared section throws.
        if (pItem == nullptr)
            ESS_HALT("Brand item not found: " + key);
        return *pItem;
    }

    std::string BrandItem::GetBrandItemStr(const Utils::QtIniFile& file, const std::string& name,
                                           const std::string& key)
    {
        return GetBrandItem(file, name, key).m_value;
    }

    // The single table that ties URL names to fields. The pointers are good only as long as the
    // item lives and stays at its address.
    BrandItem::URLsMap BrandItem::GetURLsMap(BrandItem& item)
    {
        return URLsMap{
            {"URLSupport", &item.m_urlSupport},
            {"URLForgotPassword", &item.m_urlForgotPassword},
            {"URLPlatformServer", &item.m_urlPlatformServer},
            {"URLUserGuide", &item.m_urlUserGuide},
            {"URLUpdateServer", &item.m_urlUpdateServer},
            {"URLCtaJsonUpdate", &item.m_urlCtaJsonUpdate},
        };
    }

    BrandItem::ConstURLsMap BrandItem::GetURLsMap(const BrandItem& item)
    {
        ConstURLsMap res;
        // The cast lets both overloads share one table; nothing is written through the pointers
        // here.
        for (const auto& url : GetURLsMap(const_cast<BrandItem&>(item)))
            res.emplace(url.first, url.second);
        return res;
    }

    // ---------------------------------------------------------------------

    void BrandItems::Load(const Utils::QtIniFile& file)
    {
        // Cleared before the map, whose clearing may destroy the brand it points to.
        m_pCurBrand = nullptr;
        m_brands.clear();
        m_brandNames.clear();

        const Utils::IniFileSection* pBrands = file.SectionByName(Constants::c_sectionBrands);
        if (pBrands == nullptr)
            file.ThrowSectionNotFound(Constants::c_sectionBrands);
        m_defaultBrandName = pBrands->GetItemValue(c_itemDefaultBrand);
        ESS_ASSERT(!m_defaultBrandName.empty());

        // Empty parts are dropped: "A;;B" gives two names, and a text of separators alone gives
        // none and is fatal.
        Utils::Split(m_brandNames, pBrands->GetItemValue(c_itemBrands), std::string(";"), false);
        if (m_brandNames.empty())
            ESS_HALT("No brands were specified.");

        const auto defaultSize = static_cast<std::uint32_t>(m_defaultLanguages.m_languages.size());
        for (const std::string& name : m_brandNames)
        {
            // A name listed twice is loaded twice: the map keeps the later object, while the list
            // of names keeps both entries.
            auto item = std::make_shared<BrandItem>();
            item->Load(file, name, defaultSize);
            m_brands[name] = item;
        }

        // The first name in the list becomes current, not the default brand, which serves only as
        // the fallback of the country lookups.
        Set(m_brandNames.front());
    }

    void BrandItems::Set(const std::string& name)
    {
        const auto it = m_brands.find(name);
        if (it == m_brands.end())
            ESS_HALT("Brand not found in brands: " + name);
        // The map keeps ownership; this pointer must be reset or set again whenever the map is
        // refilled.
        m_pCurBrand = it->second.get();
        ESS_ASSERT(m_pCurBrand != 0);
    }

    void BrandItems::SetBrand(const std::string& name)
    {
        Set(name);
    }

    const BrandItem& BrandItems::GetDefaultBrand() const
    {
        return GetBrand(m_defaultBrandName);
    }

    const BrandItem& BrandItems::GetBrand(const std::string& name) const
    {
        const auto it = m_brands.find(name);
        if (it == m_brands.end())
            ESS_HALT("Brand not found in brands: " + name);
        ESS_ASSERT(it->second.get() != 0);
        return *it->second;
    }

    // Gives a null pointer when no brand has the id, unlike the lookup by name, which is fatal. If
    // several share the id, the last one visited is returned, while GetBrandNameById takes the
    // first.
    BrandItems::BrandPtr BrandItems::GetBrand(std::uint32_t id) const
    {
        BrandPtr res;
        for (const auto& brand : m_brands)
        {
            if (brand.second->m_brandId == static_cast<std::int64_t>(id))
                res = brand.second;
        }
        return res;
    }

    // Takes the last match visited and falls back to the default brand. It does not ask for a
    // unique match as GetBrandNameByCountry does.
    const BrandItem& BrandItems::GetBrandByCountry(const std::string& countryName) const
    {
        const BrandItem* pCandidate = nullptr;
        for (const auto& brand : m_brands)
        {
            if (brand.second->m_countryName == countryName)
                pCandidate = brand.second.get();
        }
        return (pCandidate != nullptr) ? *pCandidate : GetBrand(m_defaultBrandName);
    }

    std::string BrandItems::GetBrandNameByCountry(const std::string& countryName) const
    {
        std::vector<std::string> matches;
        for (const auto& brand : m_brands)
        {
            if (brand.second->m_countryName == countryName)
                matches.push_back(brand.first);
        }
        // With two brands for one country the country alone cannot decide, so the default name is
        // returned, as it is for no match.
        return (matches.size() == 1) ? matches.front() : m_defaultBrandName;
    }

    std::string BrandItems::GetBrandNameById(std::int64_t id) const
    {
        for (const auto& brand : m_brands)
        {
            if (brand.second->m_brandId == id)
                return brand.first;
        }
        // The empty name means "not found"; SetBrandByIdOrCountryName relies on it to go on to the
        // country.
        return std::string();
    }

    std::vector<std::wstring> BrandItems::GetUriSchemes() const
    {
        // Brands may share a scheme; the set keeps one of each and makes the result sorted.
        std::set<std::wstring> schemes;
        for (const auto& brand : m_brands)
            schemes.insert(Utils::Utf8ToWstring(brand.second->m_uriScheme));
        return std::vector<std::wstring>(schemes.begin(), schemes.end());
    }
} // namespace Brand
