// Whether this test binary was built with a sanitizer. AddressSanitizer's allocator keeps
// freed memory in quarantine and adds shadow memory, so resident-memory bounds measured in
// such a build say nothing about the product; ThreadSanitizer starts a thread of its own
// at a time of its choosing, so thread counts do not either. Tests check them only in
// builds without the sanitizer.
#ifndef TESTING_SANITIZER_BUILD_H_
#define TESTING_SANITIZER_BUILD_H_

namespace test_support {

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

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace test_support

#endif  // TESTING_SANITIZER_BUILD_H_
