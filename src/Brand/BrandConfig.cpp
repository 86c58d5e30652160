/*
 * Turns one brand file into the settings the program asks for and keeps the placeholders in step
 * with the current brand. Loading goes in dependency order: base placeholders, the common settings
 * that expand defaults through them, the common language list, then the brands checked against it.
 * The effective placeholders are rebuilt from the base ones plus the current brand's values at
 * each switch. Substitution functions handed out earlier point at that one effective object, so
 * they follow later switches.
 */
#include "Brand/BrandConfig.h"

#include <mutex>
#include <utility>

#include <boost/bind/bind.hpp>

#include "Brand/BrandConstants.h"
#include "ESS/Assert.h"
#include "Platform/OsVersion.h"
#include "Utils/Files/DebugLogFile.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Formats/JsonNode.h"
#include "Utils/Formats/StringList.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"

namespace Brand
{
    namespace
    {
        const char* const c_codePage = "Windows-1251";

        using Lock = std::lock_guard<Platform::MutexRecursive>;

        // Binding raw pointers keeps the handed-out function small, but it owns nothing. The empty
        // value function means that the caller supplies no values of its own.
        std::wstring SubstOne(const BrandSubst* pSubst, Platform::MutexRecursive* pMutex, const std::wstring& text)
        {
            return pSubst->Process(*pMutex, text, BrandSubst::TValueFn());
        }

        // Differs from SubstOne only in passing on the caller's function for further values.
        std::wstring SubstTr(const BrandSubst* pSubst, Platform::MutexRecursive* pMutex, const std::wstring& text,
                             const IBrandConfig::TValueFn& valueFn)
        {
            return pSubst->Process(*pMutex, text, valueFn);
        }

        // The value of an item of "Brands"; the section and the item are required.
        std::string BrandsValue(const Utils::QtIniFile& file, const std::string& item)
        {
            const Utils::IniFileSection* pSection = file.SectionByName(Constants::c_sectionBrands);
            if (pSection == nullptr)
                file.ThrowSectionNotFound(Constants::c_sectionBrands);
            return pSection->GetItemValue(item);
        }

        // An absent member gives an empty text, so a record may leave out fields without failing
        // the load.
        std::wstring MemberText(const Utils::JsonNode& app, const wchar_t* pMember)
        {
            const Utils::JsonNode::NodePtr node = app.FindNode(pMember);
            return node ? node->AsString() : std::wstring();
        }
    } // namespace

    BrandConfig::BrandConfig(const std::wstring& brandIniPath)
        : m_baseSubst(std::make_unique<BrandSubst>()), m_subst(std::make_unique<BrandSubst>())
    {
        LoadValues(brandIniPath);
    }

    BrandConfig::~BrandConfig() = default;

    void BrandConfig::LoadValues(const std::wstring& brandIniPath)
    {
        ESS_ASSERT(!brandIniPath.empty());

        Utils::QtIniFile file;
        {
            // The same code page goes to the reader of the lines and to the converter given to the
            // parser; change both together through c_codePage.
            Utils::StringList lines;
            lines.LoadFromFile(QString::fromStdWString(brandIniPath), c_codePage);
            Utils::IniFileConfig config;
            config.m_sectionsAllowed = true;
            const Utils::QtIniFile::ConvertFunctor conv(c_codePage);
            Utils::IniFile::ContDataSrc<QStringList, Utils::QtIniFile::ConvertFunctor> src(lines, conv);
            file.Load(src, config);
        }

        Utils::DebugLogFile::Write(L"Brand path: " + brandIniPath, true);

        // The base placeholders come first because the common settings below already expand text
        // through them.
        m_baseSubst->Load(file);
        m_publish.Load(file);
        m_features.Load(file);

        m_vistelData = LoadExternalApp(file, "Vistel");
        m_qmwData = LoadExternalApp(file, "QMW");
        m_murmelData = LoadExternalApp(file, "Murmel");
        m_lodestarData = LoadExternalApp(file, "Lodestar");

        // Only the base placeholders exist yet: no brand is current.
        const BrandSubst& baseSubst = *m_baseSubst;
        m_common.Load(file, [&baseSubst](const std::wstring& text)
                      { return baseSubst.Process(text, BrandSubst::TValueFn()); });

        // Must precede the loading of the brands: BrandItem::Load asserts that a brand has no more
        // languages than this list, which would still be empty.
        LoadDefaultLanguges(file);
        {
            // Loading the brands also makes the first listed one current, so the placeholder
            // update that follows has a brand to take values from.
            const Lock lock(m_mutex);
            m_brandItems.Load(file);
            UpdateSubstBrand();
        }
        LoadFeedbackUris(file);
        LoadCallvaneGuideUris(file);
    }

    BrandConfig::ExternalAppData BrandConfig::LoadExternalApp(const Utils::QtIniFile& file,
                                                              const std::string& sectionName)
    {
        ExternalAppData res;
        // An external application is optional: a missing section, a missing "Data" and an empty
        // "Data" all give an empty map. Malformed JSON still fails the load.
        const Utils::IniFileSection* pSection = file.SectionByName(sectionName);
        const Utils::IniFileItem* pData = (pSection != nullptr) ? pSection->FindItem("Data") : nullptr;
        if (pData == nullptr || pData->m_value.empty())
            return res;

        const Utils::JsonNode root(Utils::Utf8ToWstring(pData->m_value));
        // The root's children are the listed paths without a separator; a
        // member whose name holds one cannot be reached by a path and is left out.
        for (const std::wstring& name : root.ListNodes())
        {
            if (name.find(Utils::JsonNode::c_nodeSeparator) != std::wstring::npos)
                continue;
            const Utils::JsonNode& app = root[name];

            // The index operator may find an entry already made under this name. Resetting it
            // keeps fields of the earlier record from mixing with the new one, and leaves fields
            // not set for this system empty.
            BrandExternalApp& entry = res[app.Name()];
            entry = BrandExternalApp();
            entry.m_sectionName = sectionName;
            entry.m_openUrl = MemberText(app, L"OpenURL");
            entry.m_clientId = Utils::WstringToUtf8(MemberText(app, L"ClientId"));
            if (Platform::OsVersion::IsOSX())
            {
                entry.m_osUrl = MemberText(app, L"URLMac");
                entry.m_appLocation = MemberText(app, L"MacAppName");
            }
            else if (Platform::OsVersion::IsOSWin())
            {
                entry.m_osUrl = MemberText(app, L"URLWin");
                entry.m_appLocation = MemberText(app, L"WinAppPath");
                entry.m_appLocationSecondary = MemberText(app, L"WinAppPathSecondary");
            }
            else
            {
                // Reached only once a "Data" text lists an application; the check sits inside the
                // loop.
                ESS_HALT("Unknown OS type.");
            }
        }
        return res;
    }

    void BrandConfig::LoadDefaultLanguges(const Utils::QtIniFile& file)
    {
        // Touches the language list alone; LoadBrands later carries it over to the new set of
        // brands.
        m_brandItems.m_defaultLanguages = BrandLanguages(BrandsValue(file, "LngList"));
    }

    void BrandConfig::LoadFeedbackUris(const Utils::QtIniFile& file)
    {
        m_feedbackUris = Utils::Utf8ToWstring(BrandsValue(file, "FeedbackUri"));
    }

    void BrandConfig::LoadCallvaneGuideUris(const Utils::QtIniFile& file)
    {
        m_callvaneGuideUris = Utils::Utf8ToWstring(BrandsValue(file, "CallvaneGuideLink"));
    }

    // Rebuilds the effective placeholders from scratch. Starting from a copy of the base set drops
    // the values of the previous brand. The object is assigned in place and not replaced, because
    // functions from GetSubstFunc and GetSubstTrFunc hold its address.
    void BrandConfig::UpdateSubstBrand()
    {
        // Callers already hold this mutex, which works because it is recursive.
        const Lock lock(m_mutex);
        *m_subst = *m_baseSubst;
        if (m_brandItems.m_pCurBrand == nullptr)
            return;
        const BrandItem& brand = *m_brandItems.m_pCurBrand;
        // Each key of the URL map is both the item name in the file and the placeholder name, so
        // "URLSupport" is filled and substituted under one name.
        for (const auto& url : BrandItem::GetURLsMap(brand))
            m_subst->AddSubst(url.first, *url.second, false);
        m_subst->AddSubst("BrandId", LexicalCast<std::string>(brand.m_brandId), false);
    }

    IBrandConfig::TSubstFn BrandConfig::GetSubstFunc() const
    {
        // The bound addresses are those of the effective placeholders and of their mutex, so each
        // call locks for itself and sees the brand current at that time.
        return boost::bind(&SubstOne, m_subst.get(), &m_mutex, boost::placeholders::_1);
    }

    IBrandConfig::TSubstTrFn BrandConfig::GetSubstTrFunc() const
    {
        return boost::bind(&SubstTr, m_subst.get(), &m_mutex, boost::placeholders::_1, boost::placeholders::_2);
    }

    const BrandCommon& BrandConfig::GetCommon() const
    {
        return m_common;
    }

    const BrandItem& BrandConfig::GetBrand() const
    {
        // The lock covers the reading of the pointer, not the use of the returned reference. A
        // brand switch only moves the pointer and leaves the brand objects alive.
        const Lock lock(m_mutex);
        ESS_ASSERT(m_brandItems.m_pCurBrand != 0 && "Current brand is not set.");
        return *m_brandItems.m_pCurBrand;
    }

    const BrandItem& BrandConfig::GetBrand(const std::string& name) const
    {
        const Lock lock(m_mutex);
        return m_brandItems.GetBrand(name);
    }

    const BrandItem& BrandConfig::GetBrandByCountry(const std::string& countryName) const
    {
        const Lock lock(m_mutex);
        return m_brandItems.GetBrandByCountry(countryName);
    }

    const BrandLanguages& BrandConfig::GetLanguages() const
    {
        // The check and GetBrand() lock separately. That holds because a current brand, once set
        // by loading, may be exchanged but is never unset, so the assertion in GetBrand() cannot
        // fire in between.
        if (BrandIsSet())
            return GetBrand().m_languages;
        return m_brandItems.m_defaultLanguages;
    }

    bool BrandConfig::BrandIsSet() const
    {
        const Lock lock(m_mutex);
        return m_brandItems.m_pCurBrand != nullptr;
    }

    const std::wstring& BrandConfig::GetFeedbackUris() const
    {
        return m_feedbackUris;
    }

    const std::wstring& BrandConfig::GetCallvaneGuideUris() const
    {
        return m_callvaneGuideUris;
    }

    std::vector<std::string> BrandConfig::GetBrandNames() const
    {
        // Returns a copy made under the lock, so the caller's list is not affected by a later
        // LoadBrands.
        const Lock lock(m_mutex);
        return m_brandItems.m_brandNames;
    }

    void BrandConfig::SetBrandByIdOrCountryName(const boost::optional<std::int64_t>& id, const std::string& countryName)
    {
        // Held across lookup, switch and rebuild, so another thread that takes the lock never
        // finds the new brand with the old placeholders.
        const Lock lock(m_mutex);
        std::string name;
        if (id)
            name = m_brandItems.GetBrandNameById(*id);
        // An id that no brand has leaves the name empty, just like no id at all, and the country
        // decides. The country lookup answers with the default name when it finds no match or
        // several.
        if (name.empty())
            name = m_brandItems.GetBrandNameByCountry(countryName);
        m_brandItems.SetBrand(name);
        UpdateSubstBrand();
    }

    const BrandSubst::SubstMap& BrandConfig::SubstitutionStrings() const
    {
        ESS_ASSERT(m_subst != 0);
        // Hands out the live map, which the next rebuild rewrites; a caller that needs the values
        // longer must copy them.
        return m_subst->SubstitutionStrings();
    }

    std::vector<std::wstring> BrandConfig::GetUriSchemes() const
    {
        return m_brandItems.GetUriSchemes();
    }

    std::wstring BrandConfig::GetAppUserModelID() const
    {
        return GetSubstFunc()(L"<ProgramName>");
    }

    void BrandConfig::LoadBrands(const Utils::QtIniFile& file)
    {
        const Lock lock(m_mutex);
        // Loaded aside: a file that fails part-way must not leave a
        // configuration without brands, whose next GetBrand() would be fatal.
        BrandItems items;
        // A fresh BrandItems has no common languages, and Load would then stop at the first brand
        // that lists one.
        items.m_defaultLanguages = m_brandItems.m_defaultLanguages;
        items.Load(file);
        // The current-brand pointer stays valid across the move, since the brands are held through
        // shared pointers and do not change address.
        m_brandItems = std::move(items);
        UpdateSubstBrand();
    }
} // namespace Brand
