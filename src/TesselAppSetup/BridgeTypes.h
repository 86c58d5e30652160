#pragma once

#include "QmMeta/SmartEnum.h"
#include "Utils/Base/ComparableT.h"

namespace TesselAppSetup
{
    // The companion process a Bridge-mode application is; the name is also
    // its data sub-folder.
    class BridgeType : public Utils::ComparableT<BridgeType>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(BridgeType, (None, 0), (SpRestarter, 1), (Mapi32, 2), (Mapi64, 3),
                               (PlantronicsHeadset, 4), (JabraHeadset, 5))
    };
}
