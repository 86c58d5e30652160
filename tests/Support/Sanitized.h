#pragma once

// Whether this test program was built with AddressSanitizer or
// ThreadSanitizer: a sanitized process ignores limits on its stack or address
// space, and runs several times slower (ThreadSanitizer the slowest).
#if defined(__SANITIZE_THREAD__)
constexpr bool c_threadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool c_threadSanitized = true;
#else
constexpr bool c_threadSanitized = false;
#endif
#else
constexpr bool c_threadSanitized = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool c_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool c_sanitized = true;
#else
constexpr bool c_sanitized = c_threadSanitized;
#endif
#else
constexpr bool c_sanitized = c_threadSanitized;
#endif
