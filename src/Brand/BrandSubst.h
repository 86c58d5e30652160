#pragma once

// Placeholders of the brand file: "<Name>" to a wide value, from the running
// OS (<OS>: "Mac" or "Windows") and the section "Subst".
//
// Substitution visits the map in ascending order of the placeholder and
// replaces every occurrence of each in the text so far, so a value that holds
// another placeholder is replaced in turn only when that one sorts later.
// Matching is exact, brackets and letter case included.
//
// Placeholders whose values hold each other grow a text exponentially, so
// both directions are capped, with TooLong: the map's values hold at most
// c_maxChars characters in all (a value that would pass it is not stored),
// and Process makes a text at most c_maxChars characters longer.
//
// Threads: the object does not lock itself; the locked Process takes the
// owner's mutex, which must also guard every change of the map.
//
// Fatal: an OS that is neither macOS nor Windows ("Unknown OS type.").

#include <cstddef>
#include <map>
#include <string>

#include <boost/function.hpp>

#include "ESS/Exception.h"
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

        class TooLong : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        static constexpr std::size_t c_maxChars = std::size_t(1) << 20;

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
        std::size_t m_valueChars = 0; // of every value in m_substMap
    };
} // namespace Brand
