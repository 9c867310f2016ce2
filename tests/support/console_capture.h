// Standard output and standard error, where the console records and the plain
// prints go, into one private file while the object lives. Records and prints
// are each one write, possibly from a writer thread, so texts are polled for.
#pragma once

#include <chrono>
#include <string>

namespace testsupport {

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // All that both streams received so far.
  std::string Text() const;
  // Polls until `text` appears; false when it has not within `timeout`.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string path_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

}  // namespace testsupport
