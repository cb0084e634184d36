// Whether this test binary was built with AddressSanitizer. Its allocator keeps freed
// memory in quarantine and adds shadow memory, so resident-memory bounds measured in such
// a build say nothing about the product; tests check them only in plain builds.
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

}  // namespace test_support

#endif  // TESTING_SANITIZER_BUILD_H_
