#pragma once

// Segment images as a client may find them at attach, shared by the header
// check's tests and the seed corpus of the segment fuzzer. An image is the
// segment's bytes: the header words, ring A's offsets and data filled with
// counting bytes, and zero everywhere else.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace SegmentImageTest
{
    const std::uint32_t c_magic = 0x5600A307;

    struct ImageCase
    {
        const char* name;
        std::size_t segmentSize;
        std::uint32_t magic;
        std::uint32_t sizeA;
        std::uint32_t sizeB;
        std::uint32_t ringAWrite;
        std::uint32_t ringARead;
        const char* fault; // the header check's; nullptr: accepted
    };

    inline std::vector<ImageCase> ImageCases()
    {
        return {
            {"exact_fit", 56, c_magic, 8, 8, 5, 1, nullptr},
            {"page_sized_segment", 4096, c_magic, 16, 100, 3, 9, nullptr},
            {"ring_a_full_across_the_end", 72, c_magic, 16, 16, 6, 7, nullptr},
            {"below_the_header", 39, c_magic, 0, 0, 0, 0, "segment size 39 is below the header size 40"},
            {"wrong_magic", 56, 0x5600A308, 8, 8, 0, 0, "wrong magic"},
            {"empty_ring_a", 56, c_magic, 0, 16, 0, 0, "empty ring, sizes 0 and 16"},
            {"empty_ring_b", 56, c_magic, 16, 0, 0, 0, "empty ring, sizes 16 and 0"},
            {"one_byte_short", 55, c_magic, 8, 8, 0, 0, "ring sizes 8 and 8 do not fit the segment size 55"},
            {"sum_wraps_in_32_bits", 4096, c_magic, 0xFFFFFFFCu, 0x100u, 0, 0,
             "ring sizes 4294967292 and 256 do not fit the segment size 4096"},
            {"both_huge", 4096, c_magic, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0,
             "ring sizes 4294967295 and 4294967295 do not fit the segment size 4096"},
            {"ring_b_misaligned", 60, c_magic, 10, 10, 0, 0, "ring A size 10 is not a multiple of 4"},
            {"write_offset_at_the_size", 72, c_magic, 16, 16, 16, 0, nullptr},
            {"read_offset_far_out", 72, c_magic, 16, 16, 2, 0xFFFFFFF0u, nullptr},
        };
    }

    inline void PutWord(std::string& image, std::size_t offset, std::uint32_t value)
    {
        if (offset + 4 <= image.size())
            std::memcpy(&image[offset], &value, 4);
    }

    inline std::string Image(ImageCase const& c)
    {
        std::string image(c.segmentSize, '\0');
        PutWord(image, 0, c.magic);
        PutWord(image, 4, c.sizeA);
        PutWord(image, 8, c.sizeB);
        PutWord(image, 12, 777);
        PutWord(image, 20, 1);
        PutWord(image, 24, c.ringAWrite);
        PutWord(image, 28, c.ringARead);
        for (std::size_t i = 32; i < image.size() && i < 32 + static_cast<std::size_t>(c.sizeA); ++i)
            image[i] = static_cast<char>(i - 32 + 1);
        return image;
    }
}
