#pragma once

#include "QmMeta/SmartEnum.h"
#include "Utils/Base/ComparableT.h"

namespace TesselAppSetup
{
    // The remote-desktop channel a VDI module serves; the name is also its
    // data sub-folder.
    class VdiMode : public Utils::ComparableT<VdiMode>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(VdiMode, (NonActive, 0), (Citrix, 1), (VMware, 2))
    };
}
