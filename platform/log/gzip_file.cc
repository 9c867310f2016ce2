/*
 * Copies a file through a 64 KiB buffer into a gzip stream and stops at the first failure. Once
 * both files are open, every path closes the target and then the source, and removes the target if
 * an error was set. A failed close of the source is reported apart and doesn't remove the target.
 */
#include "platform/log/gzip_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/core/file.h"

namespace platform::log {

namespace {

// Must be called before gzclose, which frees the stream that gzerror reads. Z_ERRNO means the
// cause is in errno, not in zlib's text.
Error GzError(gzFile gz, const std::string& dst) {
  int code = 0;
  const char* msg = gzerror(gz, &code);
  if (code == Z_ERRNO) return SystemError("write " + dst, errno);
  return Error::New("write " + dst + ": " + (msg ? msg : "gzip failure"));
}

}  // namespace

GzipResult GzipFile(const std::string& src, const std::string& dst) {
  GzipResult res;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    res.error = SystemError("open " + src, errno);
    return res;
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    res.error = SystemError("open " + dst, errno);
    ::close(in);
    return res;
  }
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    res.error = Error::New("open " + dst + ": gzip stream");
    ::close(out);
  } else {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        res.error = SystemError("read " + src, errno);
        break;
      }
      if (n == 0) break;
      if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
        res.error = GzError(gz, dst);
        break;
      }
    }
    // gzclose writes the data still buffered and the gzip trailer, so a full disk may show up only
    // here. An earlier error is kept.
    int rc = gzclose(gz);  // closes `out` too
    if (!res.error && rc != Z_OK) {
      res.error = rc == Z_ERRNO ? SystemError("close " + dst, errno)
                                : Error::New("close " + dst + ": gzip failure");
    }
  }
  if (::close(in) != 0) res.close_error = SystemError("close " + src, errno);
  if (res.error) ::unlink(dst.c_str());
  return res;
}

}  // namespace platform::log
