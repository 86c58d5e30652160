#pragma once

// Whether this test program was built with AddressSanitizer or
// ThreadSanitizer: a sanitized process ignores limits on its stack or address
// space, and runs several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool c_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool c_sanitized = true;
#else
constexpr bool c_sanitized = false;
#endif
#else
constexpr bool c_sanitized = false;
#endif
