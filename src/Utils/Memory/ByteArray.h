#pragma once

// Utils::ByteArray: the byte buffer every packet travels in.
//
// A small value type over a shared block {holder count, capacity, used size}
// that is followed by its bytes in the same allocation. Copying an array
// shares the block (one relaxed atomic increment, never a byte copy); the
// first write through an array whose block has other holders gives that
// array a private block of the same capacity and size, and the other holders
// keep the old one untouched. Read-only operations never copy.
//
// A null array (no block; the default) is not an empty one (a block with
// size 0). Only Append grows a block, only when the caller allows it, and
// then to exactly the size needed: code that builds a buffer piece by piece
// reserves its capacity up front.
//
// Threads: one ByteArray object is used by one thread at a time. Arrays that
// share a block may be read, written, copied and destroyed on different
// threads at once: the holder count is atomic and a write detaches first.
//
// Fatal: every broken contract (a null array where a block is needed, an
// index, size or offset beyond the block, a null source pointer) is a fatal
// assertion with the tested condition as its text. Allocation failure throws
// std::bad_alloc and leaves the array on its old block.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ESS/Assert.h"

namespace Utils
{
    class ByteArray
    {
    public:
        static_assert(sizeof(std::size_t) == 8, "byte counts are 64-bit");

        // The shared block. Its m_capacity bytes follow the header in the same
        // allocation; bytes beyond m_size have no defined content.
        class ByteArrayData
        {
        public:
            // A block held once by the caller, who hands it to a DataWrap.
            static ByteArrayData* Create(std::size_t capacity, std::size_t size)
            {
                if (capacity > std::numeric_limits<std::size_t>::max() - sizeof(ByteArrayData))
                    throw std::bad_alloc();
                void* memory = ::operator new(sizeof(ByteArrayData) + capacity);
                return new (memory) ByteArrayData(capacity, size);
            }

            ByteArrayData(const ByteArrayData&) = delete;
            ByteArrayData& operator=(const ByteArrayData&) = delete;

            std::uint8_t* Bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
            const std::uint8_t* Bytes() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }

            const std::size_t m_capacity;
            std::size_t m_size; // invariant: m_size <= m_capacity

        private:
            friend class ByteArray;

            ByteArrayData(std::size_t capacity, std::size_t size) : m_capacity(capacity), m_size(size), m_holders(1)
            {
                ESS_ASSERT(size <= capacity);
            }

            ~ByteArrayData() = default;

            static void Destroy(ByteArrayData* block)
            {
                block->~ByteArrayData();
                ::operator delete(block);
            }

            // Increments are relaxed (a new holder already reaches the block
            // through an existing one); decrements are acq_rel so that the last
            // holder sees every other holder's accesses before freeing, and the
            // uniqueness test in DataWrap::Get loads with acquire for the same
            // reason before writing.
            std::atomic<std::size_t> m_holders;
        };

        // An intrusive counted pointer to a block, or none. Movable only so
        // that an operation can keep a replaced block alive while it still
        // reads from it.
        class BlockPtr
        {
        public:
            BlockPtr() noexcept : m_block(nullptr) {}

            explicit BlockPtr(ByteArrayData* adopted) noexcept : m_block(adopted) {}

            BlockPtr(const BlockPtr& other) noexcept : m_block(other.m_block)
            {
                if (m_block != nullptr)
                    m_block->m_holders.fetch_add(1, std::memory_order_relaxed);
            }

            BlockPtr(BlockPtr&& other) noexcept : m_block(other.m_block) { other.m_block = nullptr; }

            BlockPtr& operator=(BlockPtr other) noexcept
            {
                std::swap(m_block, other.m_block);
                return *this;
            }

            ~BlockPtr() { Release(m_block); }

            ByteArrayData* get() const noexcept { return m_block; }

            // True when another holder reaches the block (the block must exist).
            bool IsShared() const noexcept { return m_block->m_holders.load(std::memory_order_acquire) != 1; }

        private:
            static void Release(ByteArrayData* block) noexcept
            {
                if (block != nullptr && block->m_holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
                    ByteArrayData::Destroy(block);
            }

            ByteArrayData* m_block;
        };

        // The array's shared pointer to its block, with the copy-on-write step.
        class DataWrap
        {
        public:
            DataWrap() = default;

            // Copies share the block. No move: a moved-from array would turn
            // null, and only assigning a null array may do that.
            DataWrap(const DataWrap&) = default;
            DataWrap& operator=(const DataWrap&) = default;

            // The block for reading, or NULL; never copies.
            const ByteArrayData* Peek() const { return m_data.get(); }

            // The block for writing: fatal without a block; a block with other
            // holders is first copied (same capacity, same used bytes) for
            // this array alone.
            ByteArrayData& Get()
            {
                BlockPtr previous;
                return Get(previous);
            }

            // As Get(), but a replaced block moves into previous, so that the
            // caller may go on reading from it.
            ByteArrayData& Get(BlockPtr& previous)
            {
                ESS_ASSERT(m_data.get() != NULL);
                if (m_data.IsShared())
                {
                    const ByteArrayData& shared = *m_data.get();
                    ByteArrayData* own = ByteArrayData::Create(shared.m_capacity, shared.m_size);
                    std::memcpy(own->Bytes(), shared.Bytes(), shared.m_size);
                    Reset(own, previous);
                }
                return *m_data.get();
            }

            // Points this array at a new block held once by the caller.
            void Reset(ByteArrayData* adopted)
            {
                BlockPtr previous;
                Reset(adopted, previous);
            }

            void Reset(ByteArrayData* adopted, BlockPtr& previous)
            {
                previous = std::move(m_data);
                m_data = BlockPtr(adopted);
            }

        private:
            BlockPtr m_data;
        };

        // A null array.
        ByteArray() = default;

        // A block of capacity reserve (size when reserve is 0) holding a copy
        // of the size bytes at p.
        ByteArray(const void* p, std::size_t size, std::size_t reserve = 0)
        {
            const std::size_t capacity = (reserve != 0) ? reserve : size;
            ESS_ASSERT(capacity >= size);
            m_data.Reset(ByteArrayData::Create(capacity, 0));
            Append(p, size, false);
        }

        // A block of capacity reserve (size when reserve is 0) holding size
        // bytes equal to value.
        ByteArray(std::size_t size, std::uint8_t value, std::size_t reserve = 0)
        {
            const std::size_t capacity = (reserve != 0) ? reserve : size;
            ESS_ASSERT(capacity >= size);
            m_data.Reset(ByteArrayData::Create(capacity, 0));
            Fill(size, value);
        }

        // The string's bytes in a block of exactly their size.
        explicit ByteArray(const std::string& s)
        {
            ESS_ASSERT(!s.empty());
            m_data.Reset(ByteArrayData::Create(s.size(), 0));
            Append(s.data(), s.size(), false);
        }

        ByteArray(const ByteArray&) = default;
        ByteArray& operator=(const ByteArray&) = default;

        bool IsNull() const { return m_data.Peek() == NULL; }

        std::size_t Size() const { return IsNull() ? 0 : m_data.Peek()->m_size; }

        std::size_t Capacity() const { return IsNull() ? 0 : m_data.Peek()->m_capacity; }

        bool IsEmpty() const { return Size() == 0; }

        void AssertIsNotNull() const { ESS_ASSERT(!IsNull()); }

        const std::uint8_t* Data() const
        {
            AssertIsNotNull();
            return m_data.Peek()->Bytes();
        }

        // Writable: detaches a shared block. Receivers write up to Capacity()
        // bytes here and then call Resize.
        std::uint8_t* Data()
        {
            AssertIsNotNull();
            return m_data.Get().Bytes();
        }

        bool IsValidIndex(std::size_t index) const { return index < Size(); }

        const std::uint8_t& operator[](std::size_t index) const
        {
            AssertIsNotNull();
            // The condition's spelling is the fatal message; keep the blanks.
            // clang-format off
            ESS_ASSERT(IsValidIndex( index ));
            // clang-format on
            return m_data.Peek()->Bytes()[index];
        }

        // Sets the used size; writes no byte and never changes the capacity.
        void Resize(std::size_t size)
        {
            AssertIsNotNull();
            ByteArrayData& ba = m_data.Get();
            ESS_ASSERT(size <= ba.m_capacity);
            ba.m_size = size;
        }

        void Fill(std::size_t size, std::uint8_t value)
        {
            AssertIsNotNull();
            ByteArrayData& ba = m_data.Get();
            ESS_ASSERT(size <= ba.m_capacity);
            std::memset(ba.Bytes(), value, size);
            ba.m_size = size;
        }

        // Appends size bytes from p. A null array first gets a block of
        // exactly size bytes. With grow, a block that is too small is replaced
        // by one of exactly the needed size; without it, that is fatal.
        void Append(const void* p, std::size_t size, bool grow)
        {
            ESS_ASSERT(p != NULL);
            // p may point into a block this call replaces; keep it until copied.
            BlockPtr previous;
            const ByteArrayData* current = m_data.Peek();
            if (current == NULL)
            {
                m_data.Reset(ByteArrayData::Create(size, 0));
            }
            else if (grow && current->m_size + size > current->m_capacity)
            {
                ByteArrayData* bigger = ByteArrayData::Create(current->m_size + size, current->m_size);
                std::memcpy(bigger->Bytes(), current->Bytes(), current->m_size);
                m_data.Reset(bigger, previous);
            }
            ByteArrayData& ba = m_data.Get(previous);
            // The condition's spelling is the fatal message; keep the blanks.
            // clang-format off
            ESS_ASSERT(( ba.m_size + size ) <= ba.m_capacity);
            // clang-format on
            std::memcpy(ba.Bytes() + ba.m_size, p, size);
            ba.m_size += size;
        }

        void Append(const ByteArray& ba, bool grow)
        {
            ESS_ASSERT(!ba.IsNull());
            Append(ba.Data(), ba.Size(), grow);
        }

        // Returns the first size bytes in a block of their own and keeps the
        // rest in a new block of the old capacity, so that a stream buffer
        // keeps appending without reallocating.
        ByteArray CutFromBegin(std::size_t size)
        {
            AssertIsNotNull();
            m_data.Get();
            ESS_ASSERT(size <= m_data.Get().m_size);
            const ByteArrayData& ba = m_data.Get();
            ByteArray head(ba.Bytes(), size, 0);
            ByteArrayData* rest = ByteArrayData::Create(ba.m_capacity, ba.m_size - size);
            std::memcpy(rest->Bytes(), ba.Bytes() + size, rest->m_size);
            m_data.Reset(rest);
            return head;
        }

        // Consecutive pieces of size bytes (the last holds the rest), each in
        // a block of its own; an array that is null or not longer than size
        // comes back as one copy sharing its block.
        std::vector<ByteArray> SplitBySize(std::size_t size) const
        {
            std::vector<ByteArray> pieces;
            if (IsNull() || Size() <= size)
            {
                pieces.push_back(*this);
                return pieces;
            }
            ESS_ASSERT(size != 0);
            const std::uint8_t* bytes = Data();
            const std::size_t total = Size();
            pieces.reserve((total + size - 1) / size);
            for (std::size_t offset = 0; offset < total; offset += size)
                pieces.emplace_back(bytes + offset, std::min(size, total - offset), 0);
            return pieces;
        }

        // Hex dump from offset on ("0a ff"), at most maxBytes bytes when it is
        // non-zero, " (...)" marking a cut.
        std::string ToString(std::size_t maxBytes = 0, std::size_t offset = 0) const
        {
            if (IsEmpty())
                return std::string();
            ESS_ASSERT(offset <= Size());
            const std::size_t remaining = Size() - offset;
            const bool cut = (maxBytes != 0 && maxBytes < remaining);
            const std::size_t count = cut ? maxBytes : remaining;
            static const char c_digits[] = "0123456789abcdef";
            std::string text;
            text.reserve(count * 3 + 6);
            const std::uint8_t* bytes = Data() + offset;
            for (std::size_t i = 0; i < count; ++i)
            {
                if (i != 0)
                    text += ' ';
                text += c_digits[bytes[i] >> 4];
                text += c_digits[bytes[i] & 0x0f];
            }
            if (cut)
                text += " (...)";
            return text;
        }

    private:
        DataWrap m_data;
    };

    // The bytes as a narrow string of exactly Size() bytes, zero bytes included.
    inline std::string ByteArrayToString(const ByteArray& ba)
    {
        ba.AssertIsNotNull();
        return std::string(reinterpret_cast<const char*>(ba.Data()), ba.Size());
    }

    // The bytes read as Size() / 4 wide characters in machine byte order; a
    // trailing remainder of 1 to 3 bytes is ignored.
    inline std::wstring ByteArrayToWString(const ByteArray& ba)
    {
        static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32");
        ba.AssertIsNotNull();
        std::wstring text(ba.Size() / sizeof(wchar_t), L'\0');
        std::memcpy(&text[0], ba.Data(), text.size() * sizeof(wchar_t));
        return text;
    }

    // The characters' raw bytes (4 each, machine byte order, no terminator)
    // in a block of exactly that size; the empty text gives an empty array.
    inline ByteArray WstringToByteArray(const std::wstring& text)
    {
        static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32");
        return ByteArray(text.data(), text.size() * sizeof(wchar_t), 0);
    }
}
