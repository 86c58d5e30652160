#pragma once

// A sink of bytes that a producer pushes blocks into (the zlib streams hand
// each filled portion of their output buffer to one). The block is only
// borrowed: the writer takes the bytes before WriteBlock returns.

#include <cstdint>

#include "Utils/Base/BasicInterface.h"

namespace Utils
{
    class IBiWriterStream : public IBasicInterface
    {
    public:
        // size > 0.
        virtual void WriteBlock(const void* pData, std::int64_t size) = 0;
    };
} // namespace Utils
