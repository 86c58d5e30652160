#pragma once

// Payload bytes in log records: a payload that carries SRTP keys the way an
// SDP offer does, and a check that a record's text shows no run of it.

#include <cstddef>
#include <string>

#include "Utils/Memory/ByteArray.h"

namespace TestSupport
{
    // SDP lines with an "a=crypto" key, repeated to at least size bytes.
    inline std::string SdpWithKeys(std::size_t size)
    {
        static const char c_lines[] = "v=0\r\n"
                                      "m=audio 49170 RTP/SAVP 0\r\n"
                                      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                      "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32\r\n";
        std::string text;
        while (text.size() < size)
            text += c_lines;
        return text;
    }

    // Whether text shows run bytes of payload in a row, as they are or in the
    // hex form of Utils::ByteArray::ToString ("61 3d 63").
    inline bool ShowsPayload(const std::string& text, const std::string& payload, std::size_t run = 8)
    {
        for (std::size_t i = 0; i + run <= payload.size(); ++i)
        {
            const std::string piece = payload.substr(i, run);
            if (text.find(piece) != std::string::npos ||
                text.find(Utils::ByteArray(piece.data(), piece.size(), 0).ToString()) != std::string::npos)
                return true;
        }
        return false;
    }
}
