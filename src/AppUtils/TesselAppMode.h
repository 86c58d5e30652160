#pragma once

// The application's mode. The two VDI modes load no brand and tolerate
// folders that cannot be created.
//
// Fatal: ToString of a value outside the four (Utils::AppExit, "bad value").

#include <string>

namespace AppUtils
{
    enum class TesselAppMode
    {
        Softphone = 0,         // the main application
        Bridge = 1,            // a companion process of the main application
        VdiModule = 2,         // a VDI module such as the plug-in
        VdiModuleLodestar = 3, // a VDI module of the other desktop application
    };

    // "Softphone", "Bridge", "VdiModule" or "VdiModuleLodestar".
    std::wstring ToString(TesselAppMode mode);
}
