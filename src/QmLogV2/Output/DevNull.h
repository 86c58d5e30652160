#pragma once

// The device that drops every text: the in-memory store's partner and the
// benchmark's measure of the path without output costs.

#include <string>

#include "QmLogV2/IOutputDevice.h"

namespace QmLogV2
{
    class DevNull : public IOutputDevice
    {
    public:
        void Write(const std::wstring&) override {}
    };
}
