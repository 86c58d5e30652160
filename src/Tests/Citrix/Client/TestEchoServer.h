#pragma once

// The virtual-channel echo test: instead of the bridge, the plug-in runs an
// echo server (Tests::Vdi::Client::VdiTestEchoServer) over its channel
// transport on a message thread of its own, "EchoServer".
//
// CreateEchoServer returns once the server exists on that thread (or, when
// no channel transport could be made, once the thread was asked to stop).
// Destroying the result stops the thread, which deletes the server and its
// transport, and joins it.
//
// Ownership: the driver core keeps the result and destroys it before itself;
// a driver core must exist for the whole life of the result.
//
// Threads: create and destroy on one thread (the client's, in the plug-in).

#include <memory>

#include "Utils/Base/BasicInterface.h"

namespace Tests
{
    namespace Citrix
    {
        namespace Client
        {
            std::unique_ptr<Utils::IVirtualDestroy> CreateEchoServer();
        }
    }
}
