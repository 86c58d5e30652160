/*
 * Copies the publishing target and port out of their section; the target is assigned first, so a
 * port that fails to convert leaves the new target beside the old port.
 */
#include "Brand/BrandPublish.h"

#include "Brand/BrandConstants.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Text/LexicalCastV2.h"

namespace Brand
{
    void BrandPublish::Load(const Utils::QtIniFile& file)
    {
        const Utils::IniFileSection* pSection = file.SectionByName(Constants::c_sectionPublish);
        if (pSection == nullptr)
            file.ThrowSectionNotFound(Constants::c_sectionPublish);
        m_publishTo = pSection->GetItemValue(Constants::c_valuePublishTo);
        m_publishToPort = LexicalCast<std::uint32_t>(pSection->GetItemValue(Constants::c_valuePublishToPort));
    }
} // namespace Brand
