/*
 * Steps a 32-bit linear congruential state and takes both bounded numbers and string characters
 * from its upper bits, because the low bits of such a generator repeat after few steps.
 */
#include "Utils/Base/Random.h"

namespace Utils
{
    namespace
    {
        const std::string& DefaultAlphabet()
        {
            // Never deleted, so the reference stays valid during static destruction too.
            static const std::string* const pChars =
                new std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
            return *pChars;
        }

        const std::uint32_t c_multiplier = 134775813; // 0x08088405
    }

    std::uint32_t Random::Step()
    {
        m_state = m_state * c_multiplier + 1;
        return m_state;
    }

    std::uint32_t Random::Next(std::uint32_t range)
    {
        // From state 1 the step gives 134775814; with range 100 the product is 13477581400, whose
        // upper half is 3.
        const std::uint64_t product = static_cast<std::uint64_t>(range) * Step();
        return static_cast<std::uint32_t>(product >> 32);
    }

    std::string Random::RandomString(std::size_t length, const std::string& alphabet)
    {
        const std::string& chars = alphabet.empty() ? DefaultAlphabet() : alphabet;
        std::string res;
        res.reserve(length);
        // With 62 characters, 256 byte values make the first 8 slightly likelier (5 values each
        // against 4).
        for (std::size_t i = 0; i < length; ++i)
            res.push_back(chars[(Step() >> 24) % chars.size()]);
        return res;
    }
}
