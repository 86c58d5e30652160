#pragma once

// What the rest of the system asks of the brand configuration: substitution
// of placeholders (<CompanyName>, <ProgramName>, ...) in wide text, the common
// settings and the brands. Brand::BrandConfig is the one implementation.
//
// The substitution functions stay valid as long as the configuration lives
// and always follow the current brand. Any thread may call the operations.

#include <string>

#include <boost/function.hpp>

#include "Brand/BrandCommon.h"
#include "Brand/BrandItem.h"
#include "Utils/Base/BasicInterface.h"

namespace Brand
{
    class IBrandConfig : public Utils::IBasicInterface
    {
    public:
        using TSubstFn = boost::function<std::wstring(const std::wstring&)>;
        // Changes each placeholder's value before it is put in; an empty
        // result keeps the value.
        using TValueFn = boost::function<std::wstring(const std::wstring&)>;
        using TSubstTrFn = boost::function<std::wstring(const std::wstring&, const TValueFn&)>;

        ~IBrandConfig() override = default;

        virtual TSubstFn GetSubstFunc() const = 0;
        virtual TSubstTrFn GetSubstTrFunc() const = 0;
        virtual const BrandCommon& GetCommon() const = 0;
        // The current brand.
        virtual const BrandItem& GetBrand() const = 0;
        virtual const BrandItem& GetBrand(const std::string& name) const = 0;
        virtual const BrandItem& GetBrandByCountry(const std::string& countryName) const = 0;
    };
} // namespace Brand
