/*
 * Validates the header of a shared segment and moves bytes through its rings. LoadWord and
 * StoreWord carry the accesses to the shared words. A Buff needs Load first: it copies both
 * offsets and checks them, and the counts, Write and Read then use that copy, so a peer changing
 * the shared words later cannot push an index out of range. Both transfers copy the data first and
 * publish the new offset last.
 */
#include "QtSharedMemTransp/Segment.h"

#include <cstring>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"

namespace QtSharedMemTransp
{
    namespace Segment
    {
        std::uint32_t LoadWord(const std::uint8_t* segment, std::size_t offset)
        {
            return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(segment + offset), __ATOMIC_ACQUIRE);
        }

        void StoreWord(std::uint8_t* segment, std::size_t offset, std::uint32_t value)
        {
            __atomic_exchange_n(reinterpret_cast<std::uint32_t*>(segment + offset), value, __ATOMIC_SEQ_CST);
        }

        Fault CheckHeader(const std::uint8_t* segment, std::size_t segmentSize, Header& header)
        {
            // This comes first because the loads below read words inside the header.
            if (segmentSize < c_overhead)
                return fmt::format(L"segment size {} is below the header size {}", segmentSize, c_overhead);
            if (LoadWord(segment, c_magicOffset) != c_magic)
                return std::wstring(L"wrong magic");
            const std::uint32_t sizeA = LoadWord(segment, c_sizeAOffset);
            const std::uint32_t sizeB = LoadWord(segment, c_sizeBOffset);
            if (sizeA == 0 || sizeB == 0)
                return fmt::format(L"empty ring, sizes {} and {}", sizeA, sizeB);
            // The sum is 64-bit, so two sizes near the 32-bit limit cannot wrap round to a small
            // total that seems to fit.
            if (TotalSize(sizeA, sizeB) > segmentSize)
                return fmt::format(L"ring sizes {} and {} do not fit the segment size {}", sizeA, sizeB, segmentSize);
            // Ring B's offset words follow ring A's data.
            if (sizeA % 4 != 0)
                return fmt::format(L"ring A size {} is not a multiple of 4", sizeA);
            header.m_sizeA = sizeA;
            header.m_sizeB = sizeB;
            return boost::none;
        }
    }

    Buff::Buff(std::uint8_t* offsets, std::uint32_t size, const wchar_t* name)
        : m_offsets(offsets), m_size(size), m_name(name)
    {
        ESS_ASSERT(m_size > 0);
    }

    Fault Buff::Load()
    {
        // Each word is loaded once, and the value checked is the value kept. After a fault the
        // previous snapshot stays.
        const std::uint32_t write = Segment::LoadWord(m_offsets, 0);
        const std::uint32_t read = Segment::LoadWord(m_offsets, 4);
        if (write >= m_size)
            return fmt::format(L"ring {} write offset {} is outside its size {}", m_name, write, m_size);
        if (read >= m_size)
            return fmt::format(L"ring {} read offset {} is outside its size {}", m_name, read, m_size);
        m_write = write;
        m_read = read;
        return boost::none;
    }

    std::uint32_t Buff::BytesForRead() const
    {
        // With size 8, read 6 and write 2 the data wraps: 2 + (8 - 6) = 4 bytes.
        return m_write >= m_read ? m_write - m_read : m_write + (m_size - m_read);
    }

    void Buff::Write(const std::uint8_t* src, std::uint32_t size)
    {
        ESS_ASSERT(BytesForWrite() >= size);
        // Bytes up to the end of the ring. With size 8 and write 6 the tail is 2, so 5 bytes go in
        // as 2 at the end and 3 at the start.
        const std::uint32_t tail = m_size - m_write;
        if (size <= tail)
        {
            std::memcpy(Data() + m_write, src, size);
        }
        else
        {
            std::memcpy(Data() + m_write, src, tail);
            std::memcpy(Data(), src + tail, size - tail);
        }
        // Filling the tail exactly gives 0, not m_size, which Load would reject as out of range.
        const std::uint32_t next = size < tail ? m_write + size : size - tail;
        m_write = next;
        Segment::StoreWord(m_offsets, 0, next);
    }

    Utils::ByteArray Buff::Read()
    {
        const std::uint32_t used = BytesForRead();
        if (used == 0)
            return Utils::ByteArray();
        Utils::ByteArray bytes(std::size_t(0), std::uint8_t(0), used);
        // The same split as in Write: bytes from the read offset to the end, then the rest from
        // the start.
        const std::uint32_t tail = m_size - m_read;
        if (used <= tail)
        {
            bytes.Append(Data() + m_read, used, false);
        }
        else
        {
            bytes.Append(Data() + m_read, tail, false);
            bytes.Append(Data(), used - tail, false);
        }
        const std::uint32_t next = used < tail ? m_read + used : used - tail;
        m_read = next;
        // Storing the offset gives the space back to the writer, so it must follow the copying;
        // earlier, the peer could overwrite bytes still being read.
        Segment::StoreWord(m_offsets, 4, next);
        return bytes;
    }
}
