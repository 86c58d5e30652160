#pragma once

#include <string>

#include "TesselAppSetup/BridgeTypes.h"

namespace TesselAppSetup
{
    namespace BridgePaths
    {
        // The type's name, the Bridge data sub-folder. Fatal for None
        // ("t != BridgeType::None").
        std::wstring GetBridgeRelativePathByType(const BridgeType& t);
    }
}
