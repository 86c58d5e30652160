/*
 * Keeps a map of bracketed placeholders to wide values and replaces them in texts. Load rebuilds
 * the map; every entry goes through the wide AddSubst, which can expand a value against the map so
 * far and keeps m_valueChars equal to the total length of the stored values. Process only reads
 * the map, so loading comes first.
 */
#include "Brand/BrandSubst.h"

#include <mutex>

#include "Brand/BrandConstants.h"
#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "Platform/OsVersion.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringUtils.h"

namespace Brand
{
    void BrandSubst::Load(const Utils::QtIniFile& file)
    {
        // Emptied before anything is read, so a missing section or a value over the cap leaves
        // <OS> and the items added before the failure, not the previous map.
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
        m_valueChars = 0;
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
        const std::wstring placeholder = L"<" + name + L">";
        const auto existing = m_substMap.find(placeholder);
        // A value about to be replaced does not count against its successor. With 1,000 characters
        // stored, 200 of them under this placeholder, others is 800 and room is 1,048,576 - 800 =
        // 1,047,776.
        const std::size_t others = m_valueChars - (existing != m_substMap.end() ? existing->second.size() : 0);
        const std::size_t room = c_maxChars - others;

        std::wstring stored = value;
        // The size test also covers a value stored as it came, without substitution. The throw
        // comes before the map or the count changes.
        if ((subst && value.find(L'<') != std::wstring::npos &&
             !Utils::SubstituteStrings(value, m_substMap, TValueFn(), room, stored)) ||
            stored.size() > room)
            ESS_THROW(TooLong, L"Substitutions longer than " + std::to_wstring(c_maxChars) +
                                   L" characters in all at " + placeholder);
        // Taken before the move, which leaves the length of stored unspecified.
        const std::size_t size = stored.size();
        m_substMap[placeholder] = std::move(stored);
        m_valueChars = others + size;
    }

    std::wstring BrandSubst::Process(const std::wstring& text, const TValueFn& valueFn) const
    {
        if (text.find(L'<') == std::wstring::npos)
            return text;
        std::wstring result;
        // The limit follows the text: one of 10 characters may grow to 1,048,586.
        if (!Utils::SubstituteStrings(text, m_substMap, valueFn, text.size() + c_maxChars, result))
            ESS_THROW(TooLong, L"Substitution makes a text longer by more than " + std::to_wstring(c_maxChars) +
                                   L" characters");
        return result;
    }

    std::wstring BrandSubst::Process(Platform::MutexRecursive& mutex, const std::wstring& text,
                                     const TValueFn& valueFn) const
    {
        std::lock_guard<Platform::MutexRecursive> lock(mutex);
        return Process(text, valueFn);
    }
} // namespace Brand
