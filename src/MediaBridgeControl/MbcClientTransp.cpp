/*
 * Fills in and prints the shared-memory argument; the ring sizes follow the application set-up's
 * mode, which must be in place before GetShMemArg is called.
 */
#include "MediaBridgeControl/MbcClientTransp.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "AppUtils/TesselAppMode.h"
#include "ESS/Assert.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "Utils/Text/StringConv.h"

namespace MediaBridgeControl
{
    ShMemArg ShMemArg::GetShMemArg(const std::string& shMemName)
    {
        ESS_ASSERT(!shMemName.empty());
        const AppUtils::TesselAppMode mode = TesselAppSetup::AppSetupInstance().Params().m_appMode;
        ShMemArg arg;
        arg.name = shMemName;
        // Compared by order, so a mode added to the enum lands in a group by its value. A piece is
        // 16384 bytes in both: 65536 / 4 and 16384 / 1.
        if (static_cast<int>(mode) <= static_cast<int>(AppUtils::TesselAppMode::VdiModule))
        {
            arg.buff = 65536;
            arg.chunks = 4;
        }
        else
        {
            arg.buff = 16384;
            arg.chunks = 1;
        }
        return arg;
    }

    std::wstring ShMemArg::ToString() const
    {
        return fmt::format(L"name '{}' buff '{}' chunks '{}'", Utils::LocaleStringToUnicode(name), buff, chunks);
    }
}
