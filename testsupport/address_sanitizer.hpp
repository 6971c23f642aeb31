#pragma once
// Whether this test program runs under AddressSanitizer. Its shadow memory is reserved up
// front and freed memory stays resident in its quarantine, so caps on the address space and
// bounds on the resident memory of the process do not hold there.
namespace venlox::testing {
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
}  // namespace venlox::testing
