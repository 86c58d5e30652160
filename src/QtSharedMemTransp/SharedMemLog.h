#pragma once

// The shared-memory transport's log node "SharedMem" under the process-wide
// root: made at first use, never freed (a transport may let its segment go
// while the process ends). Any thread.

#include "QmLogV2/Log.h"

namespace QtSharedMemTransp
{
    QmLogV2::Log& SharedMemLog();
}
