#pragma once

// Gzip compression of whole texts (bytes) with zlib. Stateless; callable from
// any thread. Failures throw std::runtime_error; the zlib stream is always
// ended first. Each call uses one 64 KiB output buffer on the caller's stack.

#include <string>

namespace Utils
{
    // One gzip member (header and trailer) holding str, compressed at zlib's
    // level compressionlevel (-1 for the default, 0 to 9).
    std::string compress_gzip(const std::string& str, int compressionlevel);

    // The bytes of the first gzip member of str; anything after that member is
    // ignored. Input that is not gzip (also zlib-wrapped or raw deflate data),
    // is corrupt, or ends before the member does, throws. The empty text holds
    // no member and gives the empty text.
    std::string decompress_gzip(const std::string& str);
}
