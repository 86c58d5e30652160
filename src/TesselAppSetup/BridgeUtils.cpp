/*
 * Turns a bridge type into its relative data folder, so that Mapi32 gives "Mapi32"; None has no
 * folder and is fatal.
 */
#include "TesselAppSetup/BridgeUtils.h"

#include "ESS/Assert.h"
#include "Utils/Text/StringConv.h"

namespace TesselAppSetup
{
    namespace BridgePaths
    {
        std::wstring GetBridgeRelativePathByType(const BridgeType& t)
        {
            ESS_ASSERT(t != BridgeType::None);
            return Utils::LocaleStringToUnicode(t.ToString());
        }
    }
}
