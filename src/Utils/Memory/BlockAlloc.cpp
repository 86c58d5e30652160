/*
 * Cuts small blocks one after another from the newest page and takes big ones from the heap,
 * marking both so that damage can be noticed. A page holds a 16-byte header, then blocks that each
 * begin with an 8-byte header, then one 4-byte trailer behind the last block. Alloc chooses the
 * source by block size, and Free reads the choice back from the block's header. The statistics are
 * part of the checking: validation compares them with a walk over the pages, and the leak check
 * compares allocated with freed sums. Public calls of the implementation take the guard, the
 * private helpers rely on it being held.
 */
#include "Utils/Memory/BlockAlloc.h"

#include <cstring>
#include <limits>
#include <new>

#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "Utils/Threads/ThreadContextAssure.h"

namespace Utils
{
    namespace
    {
        // Headers and trailers lie at any byte offset (m_align may be 1), so
        // they are byte arrays read and written through memcpy: alignment 1.
        std::uint32_t ReadWord(const unsigned char* p)
        {
            std::uint32_t value;
            std::memcpy(&value, p, sizeof(value));
            return value;
        }

        void WriteWord(unsigned char* p, std::uint32_t value)
        {
            std::memcpy(p, &value, sizeof(value));
        }

        struct PageHeader
        {
            PageHeader* m_next;
            std::uint64_t m_availableBytes; // free bytes at the end of the page
        };

        struct BlockHeader
        {
            enum class Location : std::uint32_t
            {
                c_page = 0x55555555,
                c_heap = 0xAAAAAAAA,
            };

            BlockHeader(Location location, std::uint32_t blockSize)
            {
                WriteWord(m_magic, static_cast<std::uint32_t>(location));
                WriteWord(m_blockSize, blockSize);
            }

            // The magic tells Free which way the block was allocated, and BlockCheck accepts just
            // the two Location values.
            std::uint32_t Magic() const { return ReadWord(m_magic); }
            std::uint32_t BlockSize() const { return ReadWord(m_blockSize); }
            std::uint8_t* Data() { return reinterpret_cast<std::uint8_t*>(this) + sizeof(BlockHeader); }

            unsigned char m_magic[4];
            unsigned char m_blockSize[4]; // data plus this header
        };

        struct BlockTrailer
        {
            static constexpr std::uint32_t c_value = 0x33333333;

            BlockTrailer() { WriteWord(m_value, c_value); }
            bool Check() const { return ReadWord(m_value) == c_value; }

            unsigned char m_value[4];
        };

        static_assert(sizeof(PageHeader) == 16, "page layout");
        static_assert(sizeof(BlockHeader) == 8 && alignof(BlockHeader) == 1, "block layout");
        static_assert(sizeof(BlockTrailer) == 4 && alignof(BlockTrailer) == 1, "block layout");

        // The largest block size that the header's 32-bit field holds and that
        // the 32-bit (signed) statistics count exactly, together with the page
        // tail left when such a block starts a new page (less than a block plus
        // its trailer).
        const std::size_t c_maxBlockSize =
            static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - sizeof(BlockTrailer);

        // Inverse of BlockHeader::Data(): the header lies in the 8 bytes right before the pointer
        // the user holds.
        BlockHeader* Data2Header(void* p)
        {
            return reinterpret_cast<BlockHeader*>(static_cast<std::uint8_t*>(p) - sizeof(BlockHeader));
        }

        // Meaningful for a heap block, whose trailer stays in place. On a page the same spot holds
        // the next block's header, unless the block is the page's last.
        const BlockTrailer* Header2Trailer(const BlockHeader* pBlock)
        {
            return reinterpret_cast<const BlockTrailer*>(reinterpret_cast<const std::uint8_t*>(pBlock) +
                                                         pBlock->BlockSize());
        }

        std::uint8_t* PageBytes(PageHeader* pPage)
        {
            return reinterpret_cast<std::uint8_t*>(pPage);
        }

        const std::uint8_t* PageBytes(const PageHeader* pPage)
        {
            return reinterpret_cast<const std::uint8_t*>(pPage);
        }

        // Count and, when there is one, sum are equal.
        bool SameSeries(const BlockAlloc::Stats::Element& a, const BlockAlloc::Stats::Element& b)
        {
            return a.Count() == b.Count() && (a.Count() == 0 || a.Sum() == b.Sum());
        }
    }

    class BlockAlloc::BlockAllocImpl : public IRawAlloc, boost::noncopyable
    {
    public:
        explicit BlockAllocImpl(const Params& params) : m_params(params)
        {
            // The sizes add up to 16 + 8 + 4 = 28, so a page has room for at least one byte of
            // data beyond its bookkeeping.
            ESS_ASSERT(m_params.m_pageSize > sizeof(PageHeader) + sizeof(BlockHeader) + sizeof(BlockTrailer));
            ESS_ASSERT(m_params.m_align >= 1);
            if (m_params.m_threadSafe)
                m_guard = std::make_unique<MutexContextAssure>();
            else
                m_guard = std::make_unique<AsserterContextAssure>();
        }

        ~BlockAllocImpl() override
        {
            if (m_params.m_checkOnDestroy)
            {
                // Corruption is looked for first, since the leak check relies on the statistics
                // alone and would not notice it. Both calls take the guard themselves; holding it
                // here as well would lock a non-recursive mutex twice.
                const std::string error = VerifyConsistency();
                if (!error.empty())
                    ESS_HALT("Memory heap corruption: " + error);
                if (!IsAllAllocationsFreed())
                    ESS_HALT("Probably there is a memory leak.");
            }

            while (m_head != nullptr)
            {
                PageHeader* pPage = m_head;
                // The link lies inside the page, so it must be read before the page is deleted.
                m_head = pPage->m_next;
                pPage->~PageHeader();
                delete[] PageBytes(pPage);
            }

            // With the thread checker this asserts that the allocator ends on its creating thread.
            m_guard.reset();
        }

        const Params& GetParams() const { return m_params; }

        std::uint8_t* Alloc(std::size_t size) override
        {
            ThreadContextScope scope(*m_guard);

            const std::size_t rounded = RoundUp(size);
            const std::size_t blockSize = rounded + sizeof(BlockHeader);
            // With the defaults, Alloc(1008) makes a block of 1016 bytes and goes to a page, while
            // Alloc(1009) rounds to 1016, makes 1024 and goes to the heap. BlockCheck repeats this
            // comparison, so the two must change together.
            if (blockSize >= m_params.m_heapThreshold)
                return AllocHeap(rounded, blockSize);
            return AllocPage(blockSize);
        }

        void Free(void* p) override
        {
            ThreadContextScope scope(*m_guard);

            BlockHeader* pBlock = Data2Header(p);
            if (!BlockCheck(pBlock))
                ESS_HALT("Corrupted memory block!");

            // This is the size that Alloc counted, header included and trailer not, so the sums of
            // allocated and freed bytes can meet exactly.
            const int size = static_cast<int>(pBlock->BlockSize());
            if (pBlock->Magic() == static_cast<std::uint32_t>(BlockHeader::Location::c_heap))
            {
                // An overrun past the end of the data hits this marker first. It must be tested
                // before the memory is released.
                ESS_ASSERT(Header2Trailer(pBlock)->Check());
                m_stats.m_heapFreeSize.Add(size);
                ESS_ASSERT(m_stats.m_heapFreeSize.Sum() <= m_stats.m_heapAllocSize.Sum());
                pBlock->~BlockHeader();
                delete[] reinterpret_cast<std::uint8_t*>(pBlock);
                return;
            }

            // No trailer is tested here, because a later block's header may have taken its place.
            // The block's bytes stay as they are, so the page walk in VerifyPage still steps over
            // it.
            m_stats.m_pageFreeSize.Add(size);
            ESS_ASSERT(m_stats.m_pageFreeSize.Sum() <= m_stats.m_pageAllocSize.Sum());
        }

        Stats UsageInfo() const
        {
            ThreadContextScope scope(*m_guard);
            // The copy is made while the scope still holds the guard, so the five series belong to
            // one moment.
            return m_stats;
        }

        // Covers the pages only: heap blocks are in no list and are tested when they are freed.
        // The faults thrown by VerifyPage end here and become the returned text.
        std::string VerifyConsistency() const
        {
            ThreadContextScope scope(*m_guard);
            try
            {
                std::uint64_t total = 0;
                for (const PageHeader* pPage = m_head; pPage != nullptr; pPage = pPage->m_next)
                    total += VerifyPage(pPage);

                // Freed page blocks stay in their pages, so the walk must match the allocated sum
                // without subtracting the freed one. An allocator that has not used a page yet
                // counts as 0.
                const std::uint64_t counted =
                    m_stats.m_pageAllocSize.Empty() ? 0 : static_cast<std::uint64_t>(m_stats.m_pageAllocSize.Sum());
                if (total != counted)
                    ESS_THROW(ESS::Exception, L"Paged blocks chain inconsistency.");
            }
            catch (const ESS::Exception& e)
            {
                return e.what();
            }
            return std::string();
        }

        bool IsAllAllocationsFreed() const
        {
            ThreadContextScope scope(*m_guard);
            // Equal count and sum in both series is taken as everything freed; single blocks are
            // not matched up.
            return SameSeries(m_stats.m_pageAllocSize, m_stats.m_pageFreeSize) &&
                   SameSeries(m_stats.m_heapAllocSize, m_stats.m_heapFreeSize);
        }

    private:
        // Fatal instead of wrapping: a wrapped size would hand out a block smaller than asked.
        std::size_t RoundUp(std::size_t size) const
        {
            const std::size_t rest = static_cast<std::size_t>(size % m_params.m_align);
            // With an alignment of 8, size 10 has rest 2 and padding 6 and becomes 16. Size 0
            // stays 0 and gives a block that is just a header.
            const std::size_t padding = rest == 0 ? 0 : static_cast<std::size_t>(m_params.m_align - rest);
            ESS_ASSERT(size <= SIZE_MAX - padding);
            const std::size_t rounded = size + padding;
            // Leaves room for the header, so that the block size stays within c_maxBlockSize and
            // the later casts to 32 bits keep its value.
            ESS_ASSERT(rounded <= c_maxBlockSize - sizeof(BlockHeader));
            return rounded;
        }

        // The magic and the size must agree about the source. With a threshold of 1024, a page
        // magic with size 24 passes and a page magic with size 2048 is refused.
        bool BlockCheck(const BlockHeader* pBlock) const
        {
            const std::uint32_t magic = pBlock->Magic();
            const std::uint64_t size = pBlock->BlockSize();
            if (magic == static_cast<std::uint32_t>(BlockHeader::Location::c_heap))
                return size >= m_params.m_heapThreshold;
            if (magic == static_cast<std::uint32_t>(BlockHeader::Location::c_page))
                return size < m_params.m_heapThreshold;
            return false;
        }

        std::uint8_t* AllocHeap(std::size_t rounded, std::size_t blockSize)
        {
            std::uint8_t* mem = new std::uint8_t[rounded + sizeof(BlockHeader) + sizeof(BlockTrailer)];
            BlockHeader* pBlock =
                new (mem) BlockHeader(BlockHeader::Location::c_heap, static_cast<std::uint32_t>(blockSize));
            // Data() + rounded is the block's start plus blockSize, the place where Header2Trailer
            // looks. For Alloc(2000) the block size is 2008, the memory 2012 bytes, and the
            // trailer starts at offset 2008.
            new (pBlock->Data() + rounded) BlockTrailer();
            m_stats.m_heapAllocSize.Add(static_cast<int>(blockSize));
            return pBlock->Data();
        }

        // size is the block size, header included.
        std::uint8_t* AllocPage(std::size_t size)
        {
            if (m_head == nullptr)
                m_head = NewPage(nullptr);
            // The trailer must fit behind the block as well. Only the newest page is ever cut, so
            // what is left of the old one stays unused and is recorded as its tail.
            if (m_head->m_availableBytes < size + sizeof(BlockTrailer))
            {
                // The block size limit keeps this tail within the statistics' range.
                m_stats.m_pageTailSize.Add(static_cast<int>(m_head->m_availableBytes));
                m_head = NewPage(m_head);
            }

            PageHeader* pPage = m_head;
            // A fresh page can still be too small when the threshold exceeds what a page holds;
            // this stops the block from running over the page's end.
            ESS_ASSERT(pPage->m_availableBytes >= size + sizeof(BlockTrailer));

            // On a new page of 65536 bytes, 65520 are available, so the first block starts at
            // offset 16. After a block of 24 bytes 65496 are left, and the next one starts at
            // offset 40.
            std::uint8_t* firstFree = PageBytes(pPage) + (m_params.m_pageSize - pPage->m_availableBytes);
            BlockHeader* pBlock =
                new (firstFree) BlockHeader(BlockHeader::Location::c_page, static_cast<std::uint32_t>(size));
            // The trailer's 4 bytes are not subtracted: they count as free, so the next block's
            // header overwrites the trailer and a new one is written behind that block.
            pPage->m_availableBytes -= size;
            new (firstFree + size) BlockTrailer(); // the page trail
            m_stats.m_pageAllocSize.Add(static_cast<int>(size));
            return pBlock->Data();
        }

        PageHeader* NewPage(PageHeader* next)
        {
            std::uint8_t* mem = new std::uint8_t[m_params.m_pageSize];
            PageHeader* pPage = new (mem) PageHeader{next, m_params.m_pageSize - sizeof(PageHeader)};
            // An empty page carries its trail too, so every page verifies alike.
            new (mem + sizeof(PageHeader)) BlockTrailer();
            return pPage;
        }

        // Returns the sum of the page's block sizes.
        std::uint64_t VerifyPage(const PageHeader* pPage) const
        {
            // Counts the page header too: two blocks of 24 bytes give used = 64, with the trailer
            // at offset 64 and a returned total of 48.
            const std::uint64_t used = m_params.m_pageSize - pPage->m_availableBytes;
            const std::uint8_t* bytes = PageBytes(pPage);
            if (!reinterpret_cast<const BlockTrailer*>(bytes + used)->Check())
                ESS_THROW(ESS::Exception, L"Page trail is corrupted.");

            std::uint64_t total = 0;
            std::uint64_t offset = sizeof(PageHeader);
            while (offset < used)
            {
                // A header that does not lie wholly in the used part, or whose size
                // cannot step over itself, ends the walk as corrupt.
                const BlockHeader* pBlock = reinterpret_cast<const BlockHeader*>(bytes + offset);
                // The order of the tests matters: the first makes sure that the header may be
                // read, and the second that offset moves forward, so the loop ends.
                if (used - offset < sizeof(BlockHeader) || pBlock->BlockSize() < sizeof(BlockHeader) ||
                    !BlockCheck(pBlock))
                    ESS_THROW(ESS::Exception, L"Corrupted memory block.");
                total += pBlock->BlockSize();
                // A damaged size can carry offset past used, which ends the loop without a throw.
                // The total is then larger than the page's real sum, and the comparison in
                // VerifyConsistency reports it.
                offset += pBlock->BlockSize();
            }
            return total;
        }

        PageHeader* m_head = nullptr; // newest page
        // Constant for the allocator's life, because page size and threshold are needed again to
        // interpret pages and blocks made earlier.
        const Params m_params;
        Stats m_stats;
        std::unique_ptr<IThreadContextAssure> m_guard; // guards m_head, the pages and m_stats
    };

    BlockAlloc::BlockAlloc(const Params& params) : m_impl(std::make_shared<BlockAllocImpl>(params))
    {
    }

    BlockAlloc::~BlockAlloc()
    {
        // The body runs before m_impl is released, so its own reference is still counted. With
        // m_allowDetach the implementation may live on, and its final checks run when the last
        // holder lets go.
        ESS_ASSERT(m_impl->GetParams().m_allowDetach || ReadyForDelete());
    }

    std::shared_ptr<IRawAlloc> BlockAlloc::GetAlloc() const
    {
        // Each pointer given out here shares ownership and must be gone before the owner is
        // destroyed, unless detaching is allowed.
        return m_impl;
    }

    BlockAlloc::Stats BlockAlloc::UsageInfo() const
    {
        return m_impl->UsageInfo();
    }

    std::string BlockAlloc::Validate() const
    {
        return m_impl->VerifyConsistency();
    }

    bool BlockAlloc::ReadyForDelete() const
    {
        // The one remaining reference is m_impl itself.
        return m_impl.use_count() == 1;
    }
}
