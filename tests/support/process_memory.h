#pragma once

#include <malloc.h>

#include <fstream>
#include <string>

namespace testing_support {

// A sanitizer's allocator keeps freed blocks in its own quarantine and caches, out of the C
// library's reach: what the process holds then says nothing about what the SDK keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kOwnAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kOwnAllocator = false;
#else
inline constexpr bool kOwnAllocator = true;
#endif
#else
inline constexpr bool kOwnAllocator = true;
#endif

// The process's resident memory in kB (-1 when unknown). With `trim`, the C library's cache
// of freed blocks (its thresholds rise with the first huge free) is given back first, so that
// what is measured is what the code under test keeps.
inline long ResidentKb(bool trim) {
  if (trim) malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace testing_support
