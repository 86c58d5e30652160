#pragma once

// The brand configuration: the whole brand file "brand.ini" (Windows-1251,
// sections allowed) read once into placeholders, the common settings, the
// brands with the current one, the feature switches, the publishing target,
// the feedback and guide links and the data of four external applications.
//
//     Brand::BrandConfig config(L"/path/brand.ini");
//     const std::wstring title = config.GetSubstFunc()(L"<ProgramName> for <OS>");
//
// The brand file loads only on macOS and Windows; on any other system, Linux
// included, loading ends in the fatal assertion "Unknown OS type.".
//
// Lifecycle: the constructor loads everything or throws, and then no object
// exists. Afterwards only the current brand and the effective placeholders
// change (SetBrandByIdOrCountryName, LoadBrands). The substitution functions
// must not be called after the object is gone. A BrandItem reference stays
// valid until the next LoadBrands.
//
// Threads: loading runs before the object is shared; afterwards any thread
// may call it. m_mutex guards the current brand and m_subst. GetCommon, the
// links and the external-application data never change after loading.
// GetUriSchemes and SubstitutionStrings take no lock and must not run
// concurrently with a brand switch or LoadBrands.
//
// Failures of loading: Utils::IStoragable::IoError, Utils::IniFileParseError,
// Utils::IniFile::SectionNotFound, Utils::IniFileSection::ItemNotFound,
// Utils::IniFileItem::ConvertException, BadLexicalCast,
// Utils::JsonNode::Error and BrandSubst::TooLong (placeholders that expand
// beyond its cap; the substitution functions throw it too). Fatal: an empty
// path ("!brandIniPath.empty()"), the broken invariants of BrandCommon,
// BrandItems, BrandLanguages and BrandSubst, GetBrand() without a current
// brand.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "Brand/BrandFeatures.h"
#include "Brand/BrandPublish.h"
#include "Brand/BrandSubst.h"
#include "Brand/IBrandConfig.h"
#include "Platform/Mutex.h"

namespace Brand
{
    // One external application of a "Data" JSON, with the fields of the
    // running system.
    struct BrandExternalApp
    {
        std::string m_sectionName;
        std::wstring m_appLocation;          // "MacAppName" / "WinAppPath"
        std::wstring m_appLocationSecondary; // "WinAppPathSecondary"; empty on macOS
        std::wstring m_osUrl;                // "URLMac" / "URLWin"
        std::wstring m_openUrl;
        std::string m_clientId; // UTF-8
    };

    class BrandConfig : public IBrandConfig
    {
    public:
        // The application's member name in "Data" to its record.
        using ExternalAppData = std::map<std::wstring, BrandExternalApp>;

        explicit BrandConfig(const std::wstring& brandIniPath);
        ~BrandConfig() override;

        BrandConfig(const BrandConfig&) = delete;
        BrandConfig& operator=(const BrandConfig&) = delete;

        TSubstFn GetSubstFunc() const override;
        TSubstTrFn GetSubstTrFunc() const override;
        const BrandCommon& GetCommon() const override;
        const BrandItem& GetBrand() const override;
        const BrandItem& GetBrand(const std::string& name) const override;
        const BrandItem& GetBrandByCountry(const std::string& countryName) const override;

        // The current brand's languages, or the common list without one.
        const BrandLanguages& GetLanguages() const;
        bool BrandIsSet() const;
        const std::wstring& GetFeedbackUris() const;
        const std::wstring& GetCallvaneGuideUris() const;
        std::vector<std::string> GetBrandNames() const;

        // The brand with the id; else the one brand of the country; else the
        // default brand. A name that is no brand is fatal.
        void SetBrandByIdOrCountryName(const boost::optional<std::int64_t>& id, const std::string& countryName);

        // Placeholder (with brackets) to value, of the current brand. No lock.
        const BrandSubst::SubstMap& SubstitutionStrings() const;
        // No lock.
        std::vector<std::wstring> GetUriSchemes() const;
        // The substitution of "<ProgramName>".
        std::wstring GetAppUserModelID() const;

        // Reloads all brands from a parsed brand file; the first listed one
        // becomes current. When loading throws, the brands, the current one
        // and the placeholders stay as they were.
        void LoadBrands(const Utils::QtIniFile& file);

        const BrandPublish& GetPublish() const { return m_publish; }
        const BrandFeatures& GetFeatures() const { return m_features; }
        const ExternalAppData& GetVistelData() const { return m_vistelData; }
        const ExternalAppData& GetQmwData() const { return m_qmwData; }
        const ExternalAppData& GetMurmelData() const { return m_murmelData; }
        const ExternalAppData& GetLodestarData() const { return m_lodestarData; }

    private:
        void LoadValues(const std::wstring& brandIniPath);
        static ExternalAppData LoadExternalApp(const Utils::QtIniFile& file, const std::string& sectionName);
        void LoadDefaultLanguges(const Utils::QtIniFile& file);
        void LoadFeedbackUris(const Utils::QtIniFile& file);
        void LoadCallvaneGuideUris(const Utils::QtIniFile& file);
        void UpdateSubstBrand();

        std::unique_ptr<BrandSubst> m_baseSubst;
        std::unique_ptr<BrandSubst> m_subst; // its map guarded by m_mutex
        BrandPublish m_publish;
        BrandFeatures m_features;
        ExternalAppData m_vistelData;
        ExternalAppData m_qmwData;
        ExternalAppData m_murmelData;
        ExternalAppData m_lodestarData;
        BrandCommon m_common;
        std::wstring m_feedbackUris;
        std::wstring m_callvaneGuideUris;
        mutable Platform::MutexRecursive m_mutex;
        BrandItems m_brandItems; // the current brand guarded by m_mutex
    };
} // namespace Brand
