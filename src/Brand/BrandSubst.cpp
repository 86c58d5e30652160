#include "Brand/BrandSubst.h"

#include <mutex>

#include "Brand/BrandConstants.h"
#include "ESS/Assert.h"
#include "Platform/OsVersion.h"
#include "Utils/IniFile.h"
#include "Utils/StringConv.h"
#include "Utils/StringUtils.h"

namespace Brand
{
    void BrandSubst::Load(const Utils::QtIniFile& file)
    {
        Clear();
        AddOSSubst();
        LoadSubstSec(file, Constants::c_sectionSubst, true);
    }

    void BrandSubst::LoadSubstSec(const Utils::QtIniFile& file, const std::string& sectionName, bool subst)
    {
        const Utils::IniFileSection* pSection = file.SectionByName(sectionName);
        if (pSection == nullptr)
            file.ThrowSectionNotFound(sectionName);
        for (std::size_t i = 0; i < pSection->m_items.Size(); ++i)
        {
            const Utils::IniFileItem* pItem = pSection->m_items[i];
            AddSubst(pItem->m_name, pItem->m_value, subst);
        }
    }

    void BrandSubst::Clear()
    {
        m_substMap.clear();
    }

    void BrandSubst::AddOSSubst()
    {
        if (Platform::OsVersion::IsOSX())
            AddSubst(L"OS", L"Mac", false);
        else if (Platform::OsVersion::IsOSWin())
            AddSubst(L"OS", L"Windows", false);
        else
            ESS_HALT("Unknown OS type.");
    }

    void BrandSubst::AddSubst(const std::string& name, const std::string& value, bool subst)
    {
        AddSubst(Utils::LocaleStringToUnicode(name), Utils::LocaleStringToUnicode(value), subst);
    }

    void BrandSubst::AddSubst(const std::wstring& name, const std::wstring& value, bool subst)
    {
        const std::wstring stored = (subst && value.find(L'<') != std::wstring::npos)
                                        ? Utils::SubstituteStrings(value, m_substMap, TValueFn())
                                        : value;
        m_substMap[L"<" + name + L">"] = stored;
    }

    std::wstring BrandSubst::Process(const std::wstring& text, const TValueFn& valueFn) const
    {
        if (text.find(L'<') == std::wstring::npos)
            return text;
        return Utils::SubstituteStrings(text, m_substMap, valueFn);
    }

    std::wstring BrandSubst::Process(Platform::MutexRecursive& mutex, const std::wstring& text,
                                     const TValueFn& valueFn) const
    {
        std::lock_guard<Platform::MutexRecursive> lock(mutex);
        return Process(text, valueFn);
    }
} // namespace Brand
