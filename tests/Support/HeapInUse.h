#pragma once

// Bytes of the heap in use by the process right now, for tests that bound
// what an object keeps: the sanitizers' allocator count when a sanitizer
// runtime is linked, glibc's count (main arena and mapped chunks) otherwise.
// Meaningful while the measuring thread is the only one that allocates.

#include <malloc.h>

#include <cstddef>

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

inline std::size_t HeapInUse()
{
    if (&__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// What the object made by make keeps on the heap while it lives.
template <class Make>
std::size_t HeapKeptBy(Make make)
{
    const std::size_t before = HeapInUse();
    const auto kept = make();
    const std::size_t after = HeapInUse();
    return after > before ? after - before : 0;
}
