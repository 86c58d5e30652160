#pragma once

// Values the plug-in's channel side and the session side must agree on, and
// the driver's own marker in the client's records.

#include <cstdint>

namespace Citrix
{
    namespace Shared
    {
        namespace Constants
        {
            // The virtual channel's name; with its terminating zero it fills
            // the eight bytes the client's open query has for a name.
            inline constexpr char c_qmSpVirtualChannelName[] = "QmSpVCh";

            // The value the start-up writes into the `VD` record's `pPrivate`
            // once the driver core exists; the core's receive procedure drops
            // every packet delivered while the record holds anything else.
            inline constexpr std::uintptr_t c_qmDriverMarker = 100542;
        }
    }
}
