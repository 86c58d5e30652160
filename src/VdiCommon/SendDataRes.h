#pragma once

#include "QmMeta/SmartEnum.h"
#include "Utils/Base/ComparableT.h"

namespace VdiCommon
{
    // The answer of a packet send on a low-level channel.
    //   Failed: can never be sent (too long, channel gone);
    //   Ok: accepted for sending;
    //   TryLater: not accepted now (queue full), the caller may retry;
    //   RemoteNotReady: the peer cannot take it now.
    class SendDataRes : public Utils::ComparableT<SendDataRes>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(SendDataRes, (Failed, 0), (Ok, 1), (TryLater, 2), (RemoteNotReady, 3))
    };
}
