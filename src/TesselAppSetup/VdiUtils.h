#pragma once

#include <string>

#include "TesselAppSetup/VdiState.h"

namespace TesselAppSetup
{
    namespace VdiPaths
    {
        // The mode's name, the VDI data sub-folder. Fatal for NonActive
        // ("t != VdiMode::NonActive").
        std::wstring GetVdiRelativePathByType(const VdiMode& t);
    }
}
