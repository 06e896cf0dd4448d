// What a test needs to know about the build it runs in.
#pragma once

namespace vantry::test {

// AddressSanitizer keeps freed memory in quarantine and slows every access: memory and speed
// figures mean little there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

} // namespace vantry::test
