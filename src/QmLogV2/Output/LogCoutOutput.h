#pragma once

// The console device: each text on its own line of the standard output,
// flushed at once. The text goes out in the locale's encoding through the
// narrow stream: glibc drops wide output on a stream that already carried
// narrow text (anything printed before the log), and the other way round.
//
// Threads: called by its root under the root's mutex; no state.

#include <string>

#include "QmLogV2/IOutputDevice.h"

namespace QmLogV2
{
    class LogCoutOutput : public IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override;
    };
}
