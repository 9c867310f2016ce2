/*
 * Records HTTP requests sent to a loopback port and plays back a prepared answer. One background
 * thread accepts and serves connections in turn, while the test's thread sets the answer and reads
 * the records. mu_ guards what the two share: the answer, the mode, the records, the held
 * connections and the stop flag. Serve notifies cv_ after each record, which is what WaitFor
 * sleeps on.
 */
#include "tests/support/http_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace testsupport {

namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

HttpReceiver::HttpReceiver() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below tells which one it was.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  Answer(200, "OK");
  // Started last, because the thread uses the listening socket and the default answer at once.
  thread_ = std::thread([this] { AcceptLoop(); });
}

HttpReceiver::~HttpReceiver() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Wakes the thread out of accept4. stopping_ is set before, so the failed accept ends the loop
  // instead of being retried. The descriptor is closed only after the join, so its number cannot
  // be reused while the thread still uses it.
  shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  close(listen_fd_);
  std::lock_guard lock(mu_);
  for (int fd : open_fds_) close(fd);
}

std::string HttpReceiver::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpReceiver::Answer(int status, const std::string& reason, const std::string& body) {
  AnswerRaw("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Also switches the mode back to kAnswer, so a new answer ends an earlier kNeverAnswer.
void HttpReceiver::AnswerRaw(const std::string& bytes) {
  std::lock_guard lock(mu_);
  answer_ = bytes;
  mode_ = Mode::kAnswer;
}

void HttpReceiver::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

// On time-out this returns what has come so far, which may be fewer than n; the caller has to
// check the size.
std::vector<ReceivedRequest> HttpReceiver::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  return received_;
}

std::vector<ReceivedRequest> HttpReceiver::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

void HttpReceiver::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      continue;
    }
    Serve(fd);
  }
}

// One connection at a time: the clients under test send one request each.
void HttpReceiver::Serve(int fd) {
  std::string in;
  char buf[4096];
  size_t header_end = std::string::npos;
  size_t need = 0;
  auto read_more = [&] {
    pollfd p{fd, POLLIN, 0};
    // The 5 seconds hold for each read, not for the whole request.
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) {
      close(fd);
      return;
    }
  }
  ReceivedRequest req;
  size_t line_end = in.find("\r\n");
  std::string first = in.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "POST /hook HTTP/1.1" sp1 is 4 and sp2 is 10, so the target is the 5 characters from 5.
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end + 2;
  while (pos < header_end) {
    // Found for each header line: the last one ends at header_end itself.
    size_t e = in.find("\r\n", pos);
    std::string line = in.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      req.headers[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
    pos = e + 2;
  }
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    need = std::strtoul(it->second.c_str(), nullptr, 10);
  }
  // A body that stops short is still recorded, with the part that came. Without a Content-Length
  // need is 0 and the body stays empty.
  while (in.size() - (header_end + 4) < need) {
    if (!read_more()) break;
  }
  req.body = in.substr(header_end + 4, need);
  std::string answer;
  Mode mode;
  {
    // The record and the choice of answer share one lock, so a test that waits for this request
    // and then sets a new answer changes only later ones.
    std::lock_guard lock(mu_);
    received_.push_back(std::move(req));
    answer = answer_;
    mode = mode_;
    // The descriptor now belongs to open_fds_, and the destructor closes it.
    if (mode == Mode::kNeverAnswer) open_fds_.push_back(fd);
  }
  // Waiters wake before the answer is written, so a test may see the request while its client is
  // still waiting.
  cv_.notify_all();
  if (mode == Mode::kNeverAnswer) return;
  size_t off = 0;
  while (off < answer.size()) {
    ssize_t n = write(fd, answer.data() + off, answer.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace testsupport
