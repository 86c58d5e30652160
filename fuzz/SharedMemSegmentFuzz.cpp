// Fuzz target: a shared-memory segment image as a client finds it at attach,
// taken through the client's header check and its ring reading and writing.
//
// The input is the segment's bytes, in an allocation of exactly that size.
// Findings: any access outside the image; any fatal assertion; a header
// accepted although the rings do not fit the image (or refused although they
// do); a ring offset outside the ring accepted; bytes read that are not those
// between the read and the write offset in ring order; offsets stored that do
// not follow from the bytes read or written; a byte of the image changed
// outside the words and the ring data the client owns.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FatalAsFinding.h"
#include "QtSharedMemTransp/Segment.h"

namespace
{
    namespace Segment = QtSharedMemTransp::Segment;

    void Check(bool cond)
    {
        if (!cond)
            std::abort();
    }

    std::uint32_t Word(const std::string& image, std::size_t offset)
    {
        std::uint32_t value = 0;
        std::memcpy(&value, image.data() + offset, 4);
        return value;
    }

    bool HeaderFits(const std::string& image)
    {
        if (image.size() < 40 || Word(image, 0) != Segment::c_magic)
            return false;
        const std::uint64_t sizeA = Word(image, 4);
        const std::uint64_t sizeB = Word(image, 8);
        return sizeA > 0 && sizeB > 0 && sizeA + sizeB + 40 <= image.size() && sizeA % 4 == 0;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MakeFatalAFinding();

    if (size > static_cast<std::size_t>(1) << 20)
        return 0;
    const std::string original(reinterpret_cast<const char*>(data), size);
    // Exactly the image's bytes, so that one byte beyond is an overrun;
    // new[] aligns the words.
    const std::unique_ptr<std::uint8_t[]> segment(new std::uint8_t[std::max<std::size_t>(size, 1)]);
    std::memcpy(segment.get(), data, size);

    Segment::Header header;
    const bool accepted = !Segment::CheckHeader(segment.get(), size, header);
    Check(accepted == HeaderFits(original));
    if (!accepted)
    {
        Check(std::memcmp(segment.get(), data, size) == 0);
        return 0;
    }

    const std::uint32_t sizeA = header.m_sizeA;
    const std::uint32_t sizeB = header.m_sizeB;
    const std::size_t ringB = Segment::RingBOffset(sizeA);
    Segment::StoreWord(segment.get(), Segment::c_linkStateOffset, Segment::c_linkAttached);

    // The client reads ring A.
    QtSharedMemTransp::Buff peer(segment.get() + Segment::c_ringAOffset, sizeA, L"A");
    const std::uint32_t writeA = Word(original, 24);
    const std::uint32_t readA = Word(original, 28);
    std::string expectedImage = original;
    std::memcpy(&expectedImage[Segment::c_linkStateOffset], &Segment::c_linkAttached, 4);
    if (peer.Load())
    {
        Check(writeA >= sizeA || readA >= sizeA);
    }
    else
    {
        Check(writeA < sizeA && readA < sizeA);
        const std::uint32_t used = writeA >= readA ? writeA - readA : writeA + sizeA - readA;
        const Utils::ByteArray bytes = peer.Read();
        Check(bytes.Size() == used);
        std::string expected;
        for (std::uint32_t i = 0; i < used; ++i)
            expected += original[32 + (readA + i) % sizeA];
        Check(used == 0 || std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size()) == expected);
        const std::uint32_t newRead = (readA + used) % sizeA;
        std::memcpy(&expectedImage[28], &newRead, 4);
    }

    // The client writes ring B, as much as fits, with bytes of the input.
    QtSharedMemTransp::Buff own(segment.get() + ringB, sizeB, L"B");
    const std::uint32_t writeB = Word(original, ringB);
    const std::uint32_t readB = Word(original, ringB + 4);
    if (own.Load())
    {
        Check(writeB >= sizeB || readB >= sizeB);
    }
    else
    {
        Check(writeB < sizeB && readB < sizeB);
        const std::uint32_t free = sizeB - 1 - (writeB >= readB ? writeB - readB : writeB + sizeB - readB);
        Check(own.BytesForWrite() == free);
        const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(free, size));
        own.Write(data, count);
        for (std::uint32_t i = 0; i < count; ++i)
            expectedImage[ringB + 8 + (writeB + i) % sizeB] = static_cast<char>(data[i]);
        const std::uint32_t newWrite = (writeB + count) % sizeB;
        std::memcpy(&expectedImage[ringB], &newWrite, 4);
    }
    Check(std::memcmp(segment.get(), expectedImage.data(), size) == 0);
    return 0;
}
