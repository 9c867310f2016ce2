// Memory figures of the test process, for tests that bound what an operation
// may take. The peak is the kernel's: writing "5" to /proc/self/clear_refs
// sets VmHWM back to the current VmRSS. gtest_discover_tests runs each test in
// a process of its own, so a peak starts from that test alone.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace testsupport {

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

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1 when absent.
inline int64_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts a new peak; false when the kernel offers no way to.
inline bool ResetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

}  // namespace testsupport
