#pragma once

// The scrambled log format ("LOGZ"), written and read apart from the
// library's own writer and decoder, as the tests and the fuzz target's
// oracle see it: the eight header bytes, then the text XORed with the top
// byte of each output of an MT19937 generator with the format's fixed seed.

#include <cstdint>
#include <random>
#include <string>

namespace LogzText
{
    const std::string c_header("LOGZ\x20\x10\xAB\x01", 8);

    // The body's bytes XORed with the key stream; the same call undoes it.
    inline std::string Xor(const std::string& body)
    {
        std::mt19937 generator(0x6C6F677A);
        std::string res;
        res.reserve(body.size());
        for (const char c : body)
            res += static_cast<char>(c ^ static_cast<char>(generator() >> 24));
        return res;
    }

    // A whole scrambled file holding text.
    inline std::string Scramble(const std::string& text)
    {
        return c_header + Xor(text);
    }
}
