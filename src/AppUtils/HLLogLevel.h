#pragma once

#include "QmMeta/SmartEnum.h"
#include "Utils/Base/ComparableT.h"

namespace AppUtils
{
    // How much of a long log record text is kept; the log root trims record
    // texts exactly in the restricted mode.
    class HLLogLevel : public Utils::ComparableT<HLLogLevel>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(HLLogLevel, (llDisabled, 0), (llRestricted, 1), (llNoLim, 2))
    };
}
