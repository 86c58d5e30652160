#pragma once

// A small deterministic pseudo-random generator: a 32-bit linear
// congruential generator (state = state * 134775813 + 1 modulo 2^32) that
// starts from the state 1, so every fresh instance gives the same sequence.
// Another sequence comes from storing a seed with SetState.
//
// Not cryptographic. No lock: an instance belongs to one thread at a time
// (each message thread owns its own). Nothing is fatal.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils
{
    class Random
    {
    public:
        Random() = default;

        // One step; a value from 0 to range - 1 (0 for range 0): the upper
        // 32 bits of range * state, with no division.
        std::uint32_t Next(std::uint32_t range);

        // One step per character; the top 8 bits of each new state pick the
        // character (modulo the alphabet's length). An empty alphabet means
        // "0-9A-Za-z".
        std::string RandomString(std::size_t length, const std::string& alphabet = std::string());

        std::uint32_t State() const { return m_state; }
        void SetState(std::uint32_t state) { m_state = state; }

        // Self-test (exported from libSonvale): from the state 0, 20000 bytes
        // of the byte source against the same steps with the product built
        // from 16-bit pieces. Throws ESS::TutException on a difference.
        static void Test();

    private:
        std::uint32_t Step();

        std::uint32_t m_state = 1;
    };
}
