#pragma once

// The shared-memory segment as both processes see it: a header of 32-bit
// words in machine byte order and two rings, each a write offset, a read
// offset and its data bytes.
//
//   0   magic c_magic            20  link state (c_link*)
//   4   ring A data size         24  ring A write, read offset; data at 32
//   8   ring B data size         32 + sizeA  ring B write, read offset
//   12  server tick              40 + sizeA  ring B data
//   16  client tick
//
// Ring A carries the server's bytes, ring B the client's. A ring of size N
// holds at most N - 1 bytes; write == read means empty. Only the ring's
// writer moves its write offset, only its reader its read offset; the data
// is copied before the offset that hands it over is stored.
//
// Everything here works on a plain span of bytes, so the same code runs on a
// mapped segment, on a test's buffer or on a fuzzer's image. The other
// process is not trusted: its offsets and ring sizes are checked before use,
// and a bad one becomes a fault text, never an access outside the span.
//
// Memory ordering: header words and offsets are stored with a sequentially
// consistent exchange and loaded with acquire, so bytes copied before a store
// are visible to a peer that loaded the stored value.
//
// Threads: a Buff is used by one thread; the peer works on the same span from
// another thread or process without any lock.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "Utils/Memory/ByteArray.h"

namespace QtSharedMemTransp
{
    // Why the segment cannot be used; none while it can.
    using Fault = boost::optional<std::wstring>;

    namespace Segment
    {
        const std::uint32_t c_magic = 0x5600A307;

        const std::size_t c_magicOffset = 0;
        const std::size_t c_sizeAOffset = 4;
        const std::size_t c_sizeBOffset = 8;
        const std::size_t c_serverTickOffset = 12;
        const std::size_t c_clientTickOffset = 16;
        const std::size_t c_linkStateOffset = 20;
        const std::size_t c_ringAOffset = 24;
        // The header, both rings' offset words; the segment is this plus both ring sizes.
        const std::size_t c_overhead = 40;

        const std::uint32_t c_linkWaiting = 0;
        const std::uint32_t c_linkAttached = 1;
        const std::uint32_t c_linkDisconnected = 2;

        // The word at offset (a multiple of 4 inside the span), acquire.
        std::uint32_t LoadWord(const std::uint8_t* segment, std::size_t offset);
        // A full barrier (sequentially consistent exchange).
        void StoreWord(std::uint8_t* segment, std::size_t offset, std::uint32_t value);

        inline std::size_t RingBOffset(std::uint32_t sizeA) { return 32 + static_cast<std::size_t>(sizeA); }

        inline std::uint64_t TotalSize(std::uint32_t sizeA, std::uint32_t sizeB)
        {
            return static_cast<std::uint64_t>(sizeA) + sizeB + c_overhead;
        }

        // What a client reads from the header of a segment it attached to.
        struct Header
        {
            std::uint32_t m_sizeA = 0;
            std::uint32_t m_sizeB = 0;
        };

        // The client's check before it touches anything else: the span holds
        // the header, the magic is right ("wrong magic"), neither ring is
        // empty, both rings fit in segmentSize and ring B's offset words are
        // aligned. The header is filled only without a fault.
        Fault CheckHeader(const std::uint8_t* segment, std::size_t segmentSize, Header& header);
    }

    // One ring: `offsets` points at its write-offset word, the read offset
    // follows, then `size` data bytes. Load takes both offsets once and checks
    // them; the counts, Write and Read work on that snapshot and move it along.
    class Buff
    {
    public:
        // name: "A" or "B", for fault texts. size: above 0.
        Buff(std::uint8_t* offsets, std::uint32_t size, const wchar_t* name);

        // A fault names an offset at or beyond the ring's size.
        Fault Load();

        std::uint32_t Size() const { return m_size; }
        std::uint32_t BytesForRead() const;
        std::uint32_t BytesForWrite() const { return m_size - 1 - BytesForRead(); }

        // Copies size bytes in, then stores the new write offset. Fatal
        // "BytesForWrite() >= size" when they do not fit.
        void Write(const std::uint8_t* src, std::uint32_t size);

        // Every byte in use, in ring order, then stores the new read offset;
        // a null array when the ring is empty.
        Utils::ByteArray Read();

    private:
        std::uint8_t* Data() const { return m_offsets + 8; }

        std::uint8_t* const m_offsets;
        const std::uint32_t m_size;
        const wchar_t* const m_name;
        std::uint32_t m_write = 0; // as last loaded or stored
        std::uint32_t m_read = 0;  // as last loaded or stored
    };
}
