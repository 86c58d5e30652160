#pragma once

// BlockAlloc: a small-block allocator with corruption checks.
//
// Blocks smaller than Params::m_heapThreshold (data rounded up to m_align,
// plus an 8-byte header) are cut back to back out of pages of m_pageSize
// bytes; larger ones come from the ordinary heap. Every block carries a magic
// header and a trailing marker, so Free() and Validate() can tell a foreign or
// overwritten block. Freeing a page block only updates the statistics: page
// memory goes back to the heap only when the allocator ends, so an allocator
// suits short-lived bursts of small blocks, not long-lived churn.
//
// Ownership: the allocator itself (IRawAlloc) is shared; BlockAlloc is its
// owner object and, unless m_allowDetach, must hold the last reference when it
// is destroyed. The allocator ends with its last reference; heap blocks never
// freed stay on the heap.
//
// Threads: with m_threadSafe, Alloc, Free, UsageInfo and Validate may be called
// from any thread (one non-recursive mutex per allocator); without it, those
// calls and the allocator's end must happen on the creating thread.
//
// Fatal: a page size of 28 bytes or less; an m_align of 0; a size whose
// rounding overflows or whose block would not fit the header's 32-bit size
// field and the 32-bit statistics; a page block that does not fit an empty
// page; freeing a foreign or overwritten block ("Corrupted memory block!",
// "Header2Trailer(pBlock)->Check()"); freeing more than was allocated;
// destroying the owner while other references live (unless m_allowDetach);
// with m_checkOnDestroy, ending corrupted ("Memory heap corruption: ...") or
// with blocks still allocated ("Probably there is a memory leak.").

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "Utils/Base/BasicInterface.h"
#include "Utils/Base/Statistics.h"

namespace Utils
{
    class IRawAlloc : public IBasicInterface
    {
    public:
        // size in bytes; never returns null.
        virtual std::uint8_t* Alloc(std::size_t size) = 0;
        // p must come from Alloc of this allocator.
        virtual void Free(void* p) = 0;
    };

    class BlockAlloc : boost::noncopyable
    {
    public:
        struct Params
        {
            std::string m_name;
            std::uint64_t m_pageSize = 64 * 1024;  // must exceed 28
            std::uint64_t m_heapThreshold = 1024;  // block sizes from this up go to the heap
            bool m_threadSafe = true;
            std::uint64_t m_align = 8;             // at least 1
            bool m_allowDetach = false;
            bool m_checkOnDestroy = true;
        };

        // Block sizes, each including its 8-byte header.
        struct Stats
        {
            using Element = StatisticElement<int, std::int64_t, std::uint32_t>;

            Element m_pageAllocSize;
            Element m_heapAllocSize;
            Element m_pageTailSize; // unused end of a page when the next one was started
            Element m_pageFreeSize;
            Element m_heapFreeSize;
        };

        class BlockAllocImpl;

        explicit BlockAlloc(const Params& params);
        ~BlockAlloc();

        std::shared_ptr<IRawAlloc> GetAlloc() const;
        Stats UsageInfo() const;
        // Empty when consistent, else the description of the first fault found.
        std::string Validate() const;

    private:
        bool ReadyForDelete() const;

        std::shared_ptr<BlockAllocImpl> m_impl;
    };
}
