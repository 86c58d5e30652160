#pragma once

// Base64 with the standard alphabet and "=" padding. Encode writes one line;
// Decode reads text from outside, so it skips the blanks that line-broken
// text carries (space, tab, CR, LF), ends at the first "=" (padding is
// optional, anything after it is ignored) and rejects any other character
// outside the alphabet with DecodeError instead of losing the rest.
//
// Stateless; any thread. Nothing here is fatal.

#include <cstdint>
#include <string>

#include "ESS/Exception.h"
#include "Utils/Memory/ByteArray.h"

namespace Utils
{
    // "A".."Z", "a".."z", "0".."9", "+", "/".
    extern const std::string base64_chars;

    class Base64
    {
    public:
        class DecodeError : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        static std::string Encode(const void* pData, std::uint32_t length);

        // Never null; empty for text without data. A final group of one
        // character gives no byte.
        static ByteArray Decode(const std::string& text);
    };
} // namespace Utils
