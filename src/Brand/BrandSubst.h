#pragma once

// Placeholders of the brand file: "<Name>" to a wide value, from the running
// OS (<OS>: "Mac" or "Windows") and the section "Subst".
//
// Substitution visits the map in ascending order of the placeholder and
// replaces every occurrence of each in the text so far, so a value that holds
// another placeholder is replaced in turn only when that one sorts later.
// Matching is exact, brackets and letter case included.
//
// Threads: the object does not lock itself; the locked Process takes the
// owner's mutex, which must also guard every change of the map.
//
// Fatal: an OS that is neither macOS nor Windows ("Unknown OS type.").

#include <map>
#include <string>

#include <boost/function.hpp>

#include "Platform/Mutex.h"

namespace Utils
{
    class QtIniFile;
}

namespace Brand
{
    class BrandSubst
    {
    public:
        using SubstMap = std::map<std::wstring, std::wstring>;
        using TValueFn = boost::function<std::wstring(const std::wstring&)>;

        // The map becomes <OS> and the items of "Subst", in file order; a value
        // may use <OS> and the items above it.
        void Load(const Utils::QtIniFile& file);
        // Adds the section's items; nothing is emptied, no <OS> added.
        void LoadSubstSec(const Utils::QtIniFile& file, const std::string& sectionName, bool subst);

        void Clear();
        void AddOSSubst();
        // Names and values in the process locale's encoding.
        void AddSubst(const std::string& name, const std::string& value, bool subst);
        // With subst, placeholders in the value are replaced from the map as
        // it is now; an existing placeholder's value is replaced.
        void AddSubst(const std::wstring& name, const std::wstring& value, bool subst);

        // valueFn may be empty; a non-empty result of it replaces a value.
        std::wstring Process(const std::wstring& text, const TValueFn& valueFn) const;
        std::wstring Process(Platform::MutexRecursive& mutex, const std::wstring& text, const TValueFn& valueFn) const;

        const SubstMap& SubstitutionStrings() const { return m_substMap; }

    private:
        SubstMap m_substMap;
    };
} // namespace Brand
