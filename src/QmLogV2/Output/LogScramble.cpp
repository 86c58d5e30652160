#include "QmLogV2/Output/LogScramble.h"

#include "ESS/Assert.h"

namespace QmLogV2
{
    namespace Detail
    {
        Utils::ByteArray StreamTransform::BlockProcess(const void* p, std::size_t count)
        {
            ESS_ASSERT(p != 0);
            ESS_ASSERT(count > 0);
            Utils::ByteArray block(p, count);
            std::uint8_t* const bytes = block.Data();
            // The top byte of each output; a distribution object would map
            // outputs differently from one standard library to the next.
            for (std::size_t i = 0; i < count; ++i)
                bytes[i] ^= static_cast<std::uint8_t>(m_generator() >> 24);
            return block;
        }
    }
}
