/*
 * Turns a mode into its fixed name, ending the process for a value that has none.
 */
#include "AppUtils/TesselAppMode.h"

#include "Utils/App/AppExit.h"

namespace AppUtils
{
    std::wstring ToString(TesselAppMode mode)
    {
        switch (mode)
        {
        case TesselAppMode::Softphone:
            return L"Softphone";
        case TesselAppMode::Bridge:
            return L"Bridge";
        case TesselAppMode::VdiModule:
            return L"VdiModule";
        case TesselAppMode::VdiModuleLodestar:
            return L"VdiModuleLodestar";
        }
        // Reached only by a number cast to the enum; each enumerator returns above.
        Utils::AppExit(L"bad value", ESS_LOCATION);
    }
}
