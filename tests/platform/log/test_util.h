// Small fixtures shared by the logger's tests: temporary directories, file
// reading, fixed local time zones and calendar instants.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/clock.h"

namespace platform::log::testing {

// Bytes waiting in a pipe.
inline int Pending(int read_fd) {
  int n = 0;
  ioctl(read_fd, FIONREAD, &n);
  return n;
}

// Reads `fd` on a thread of its own until its write end is closed, appending
// to `out`; join the thread before reading `out`. With `slow_chunk`, reads
// that many bytes at a time and pauses 1 ms every 64 reads: a reader that
// falls behind now and then.
inline std::thread ReadToEnd(int fd, std::string& out, size_t slow_chunk = 0) {
  return std::thread([fd, &out, slow_chunk] {
    char buf[65536];
    const size_t chunk = slow_chunk > 0 && slow_chunk < sizeof buf ? slow_chunk : sizeof buf;
    int reads = 0;
    for (ssize_t n; (n = read(fd, buf, chunk)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
      if (slow_chunk > 0 && ++reads % 64 == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
}

// Sets the process time zone (a POSIX TZ text such as "XST-8" for UTC+8).
inline void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// The instant of a UTC calendar time.
inline TimePoint Utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

inline void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") RemoveTree(path + "/" + n);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/logtest-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { RemoveTree(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Names (not paths) of the entries of a directory, sorted.
inline std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A file standing in for a console stream: what the logger writes to its
// descriptor can be read back by path.
class CaptureFile {
 public:
  explicit CaptureFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  }
  ~CaptureFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string Read() const { return ReadFile(path_); }

 private:
  std::string path_;
  int fd_;
};

}  // namespace platform::log::testing
