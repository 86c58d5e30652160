#include <cstdint>

#include "ESS/TutAssert.h"
#include "Utils/Base/Random.h"

namespace Utils
{
    void Random::Test()
    {
        // The generator's own step; its byte source is the new state's top 8 bits.
        class Normal
        {
        public:
            Normal() { m_random.SetState(0); }
            std::uint8_t NextByte() { return static_cast<std::uint8_t>(m_random.Step() >> 24); }

        private:
            Random m_random;
        };

        // The same step with the product modulo 2^32 made of 16-bit pieces,
        // as a machine without a 32-bit multiply computes it.
        class WithChain
        {
        public:
            std::uint8_t NextByte()
            {
                const std::uint32_t multiplier = 134775813;
                const std::uint32_t low = (m_state & 0xFFFF) * (multiplier & 0xFFFF);
                const std::uint32_t cross =
                    (m_state >> 16) * (multiplier & 0xFFFF) + (m_state & 0xFFFF) * (multiplier >> 16);
                m_state = low + (cross << 16) + 1;
                return static_cast<std::uint8_t>(m_state >> 24);
            }

        private:
            std::uint32_t m_state = 0;
        };

        Normal normal;
        WithChain withChain;
        for (int i = 0; i < 20000; ++i)
            TUT_ASSERT(normal.NextByte() == withChain.NextByte());
    }
}
