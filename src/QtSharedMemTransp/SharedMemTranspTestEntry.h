#pragma once

// The soak test of the shared-memory transport behind the named entry
// "SharedMemTranspTest" (SharedMemTranspTestEntry.cpp). The entry runs it with
// the times below; a test program may run it with shorter statistics periods
// and a peer time-out of its own, so that a held-up machine does not end the
// link it watches.

#include "Utils/App/ArgStringList.h"

namespace QtSharedMemTransp
{
    struct SoakTimes
    {
        int m_statsPeriodMs = 15000; // between the statistics lines
        int m_peerTimeoutMs = 1000;  // the transport's
    };

    // args: <boolIsServer> <memName>; any other count prints the usage line.
    // Runs until the link leaves Connected, a number arrives out of order or
    // a key is pressed; returns 0. A boolean it cannot read throws.
    int RunSharedMemSoak(const Utils::ArgStringList& args, const SoakTimes& times);
}
