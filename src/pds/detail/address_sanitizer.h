#pragma once

// Whether this build runs under AddressSanitizer. The allocators that keep
// memory of their own for reuse (tree nodes, task frames) take everything
// from the general allocator instead when it does, so that the sanitizer
// sees each block freed and catches a use after it.

namespace zetrel::pds::detail {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

}  // namespace zetrel::pds::detail
