/*
 * Redirects descriptors 1 and 2 into a temporary file and puts them back on destruction. Working
 * on descriptors also catches output that bypasses stdio.
 */
#include "tests/support/console_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tests/support/process.h"

namespace testsupport {

ConsoleCapture::ConsoleCapture() {
  path_ = MakeTempDir("console") + "/out";
  // Text buffered earlier belongs to the original streams; unflushed, it would end up in the
  // capture.
  std::fflush(stdout);
  std::fflush(stderr);
  // O_APPEND: both descriptors write at the end, so neither overwrites the other.
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("console capture");
    std::abort();
  }
  saved_out_ = dup(STDOUT_FILENO);
  saved_err_ = dup(STDERR_FILENO);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

ConsoleCapture::~ConsoleCapture() {
  // Flushed before the descriptors are restored, or captured text still in the buffers would reach
  // the real console.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out_, STDOUT_FILENO);
  dup2(saved_err_, STDERR_FILENO);
  close(saved_out_);
  close(saved_err_);
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), ignored);
}

// Reads the file anew without flushing, so text still in a stdio buffer is not seen.
std::string ConsoleCapture::Text() const { return ReadFile(path_); }

bool ConsoleCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Text().find(text) != std::string::npos; }, timeout);
}

}  // namespace testsupport
