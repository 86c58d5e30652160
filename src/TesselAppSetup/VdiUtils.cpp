/*
 * Builds the relative folder of a VDI mode by widening the mode's name from the locale's encoding.
 */
#include "TesselAppSetup/VdiUtils.h"

#include "ESS/Assert.h"
#include "Utils/Text/StringConv.h"

namespace TesselAppSetup
{
    namespace VdiPaths
    {
        std::wstring GetVdiRelativePathByType(const VdiMode& t)
        {
            ESS_ASSERT(t != VdiMode::NonActive);
            return Utils::LocaleStringToUnicode(t.ToString());
        }
    }
}
