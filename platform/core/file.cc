/*
 * Turns errno values into message text and Errors, and reads whole files under a size cap.
 * SystemErrorText fetches the C library's wording, OsErrorText lowers its first letter, and the
 * two Error builders put what failed in front. ReadFile reports failed system calls through
 * OsError.
 */
#include "platform/core/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/text.h"

namespace platform {

namespace {

// strerror_r comes in two shapes; overloads take whichever the C library has.
[[maybe_unused]] const char* ErrorTextOf(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;  // XSI: the text is in buf
}
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*) {
  return text;  // GNU: the text may live elsewhere
}

}  // namespace

std::string SystemErrorText(int err) {
  char buf[256];
  buf[0] = '\0';
  const char* text = ErrorTextOf(::strerror_r(err, buf, sizeof buf), buf);
  if (text == nullptr) return "Unknown error " + std::to_string(err);
  return text;
}

std::string OsErrorText(int err) { return LowerFirst(SystemErrorText(err)); }

Error OsError(std::string_view what, int err) {
  return Error::New(std::string(what) + ": " + OsErrorText(err));
}

Error SystemError(std::string_view what, int err) {
  return Error::New(std::string(what) + ": " + SystemErrorText(err));
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open " + path, errno);
  std::string data;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal cut the read short before it delivered data, so trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return OsError("read " + path, err);
    }
    if (n == 0) break;
    // data never holds more than max_bytes, so the subtraction cannot wrap. With a cap of 100 and
    // 90 bytes held, a read of 10 passes and one of 11 is refused.
    if (static_cast<size_t>(n) > max_bytes - data.size()) {
      ::close(fd);
      return Error::New("read " + path + ": file is larger than " + std::to_string(max_bytes) +
                        " bytes");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace platform
