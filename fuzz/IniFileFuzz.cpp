// Fuzz target: the INI reader over a Windows-1251 file's bytes. The bytes are
// decoded into lines as a file load gives them, each line encoded back by
// QtIniFile::ConvertFunctor, and loaded with the default settings and again
// with sections allowed.
//
// Findings: an exception other than IniFileParseError; any fatal assertion;
// a loaded file without sections, with items out of line order or with a line
// index outside the input; without sections, anything but the one section
// "default"; an input that loads with the defaults but not, or differently,
// with sections allowed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FatalAsFinding.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Formats/StringList.h"

namespace
{
    const char* const c_cp1251 = "Windows-1251";

    using LineSource = Utils::IniFile::ContDataSrc<QStringList, Utils::QtIniFile::ConvertFunctor>;

    void Check(bool cond)
    {
        if (!cond)
            std::abort();
    }

    // The loaded file, or null after a parse error.
    std::unique_ptr<Utils::QtIniFile> Load(const QStringList& lines, bool sectionsAllowed)
    {
        static const Utils::QtIniFile::ConvertFunctor c_conv(c_cp1251);

        Utils::IniFileConfig config;
        config.m_sectionsAllowed = sectionsAllowed;
        LineSource src(lines, c_conv);
        std::unique_ptr<Utils::QtIniFile> ini(new Utils::QtIniFile);
        try
        {
            ini->Load(src, config);
        }
        catch (const Utils::IniFileParseError&)
        {
            return nullptr;
        }
        return ini;
    }

    void CheckShape(const Utils::IniFile& ini, int lineCount)
    {
        Check(ini.m_sections.Size() >= 1);
        int last = -1;
        for (std::size_t s = 0; s < ini.m_sections.Size(); ++s)
        {
            const Utils::IniFileSection& section = *ini.m_sections[s];
            for (std::size_t i = 0; i < section.m_items.Size(); ++i)
            {
                const int line = section.m_items[i]->m_line;
                Check(line > last && line < lineCount);
                last = line;
            }
        }
    }

    bool Same(const Utils::IniFile& a, const Utils::IniFile& b)
    {
        if (a.m_sections.Size() != b.m_sections.Size())
            return false;
        for (std::size_t s = 0; s < a.m_sections.Size(); ++s)
        {
            const Utils::IniFileSection& sa = *a.m_sections[s];
            const Utils::IniFileSection& sb = *b.m_sections[s];
            if (sa.m_name != sb.m_name || sa.m_items.Size() != sb.m_items.Size())
                return false;
            for (std::size_t i = 0; i < sa.m_items.Size(); ++i)
            {
                const Utils::IniFileItem& ia = *sa.m_items[i];
                const Utils::IniFileItem& ib = *sb.m_items[i];
                if (ia.m_name != ib.m_name || ia.m_value != ib.m_value || ia.m_line != ib.m_line)
                    return false;
            }
        }
        return true;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MakeFatalAFinding();

    if (size > static_cast<std::size_t>(1) << 24)
        return 0;
    const Utils::StringList lines(reinterpret_cast<const char*>(data), static_cast<int>(size), c_cp1251);

    const std::unique_ptr<Utils::QtIniFile> plain = Load(lines, false);
    const std::unique_ptr<Utils::QtIniFile> withSections = Load(lines, true);
    if (plain)
    {
        CheckShape(*plain, lines.size());
        Check(plain->m_sections.Size() == 1 && plain->m_sections[0]->m_name == "default");
        // Without a header line the settings make no difference.
        Check(withSections != nullptr && Same(*plain, *withSections));
    }
    if (withSections)
        CheckShape(*withSections, lines.size());
    return 0;
}
