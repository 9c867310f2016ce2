/*
 * Speaks HTTP/1.1 to a loopback server over one socket and parses what comes back. Bytes flow from
 * the socket through Fill into buf_, and Read cuts one response at a time off the front of it, so
 * bytes of a following response wait there for the next Read. A single deadline covers all the
 * waiting of one Read. Fetch strings the steps together on a connection of its own: connect, Send,
 * Read.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

HttpConnection::HttpConnection(int port, int receive_buffer) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  // The size is set before connect because TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

// send may take only part of the bytes, so the loop goes on from off. MSG_NOSIGNAL turns a write
// to a closed peer into an error return; without it SIGPIPE could end the test binary.
bool HttpConnection::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Does one poll and one recv, so callers loop until buf_ holds what they need. False stands for
// time-out, close and error alike. The deadline is a fixed point in time, so a peer that trickles
// bytes cannot stretch the wait.
bool HttpConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpConnection::Read(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  HttpResponse r;
  std::string head = buf_.substr(0, head_end);
  buf_.erase(0, head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  size_t sp1 = status_line.find(' ');
  // For "HTTP/1.1 200 OK" sp1 is 8 and sp2 is 12, so the status is the 3 characters from 9 and the
  // reason starts at 13. Without a reason sp2 is npos and the status runs to the end of the line.
  size_t sp2 = status_line.find(' ', sp1 + 1);
  r.status = std::atoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
  if (sp2 != std::string::npos) r.reason = status_line.substr(sp2 + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The head was cut before its closing blank line, so the last header has no line end of its
    // own.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[line.substr(0, colon)] = value;
    }
    pos = e + 2;
  }
  // Header names are compared without regard to case, since the map keeps them as the server wrote
  // them.
  auto find_header = [&](const char* name) -> const std::string* {
    for (const auto& [k, v] : r.headers) {
      if (strcasecmp(k.c_str(), name) == 0) return &v;
    }
    return nullptr;
  };
  if (const std::string* cl = find_header("Content-Length")) {
    size_t len = std::strtoul(cl->c_str(), nullptr, 10);
    while (buf_.size() < len) {
      if (!Fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
  } else if (const std::string* te = find_header("Transfer-Encoding");
             te && te->find("chunked") != std::string::npos) {
    while (true) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      // strtoul stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x=1" gives 26.
      size_t len = std::strtoul(buf_.substr(0, e).c_str(), nullptr, 16);
      // A chunk is its size line, the data and a line end after each. "5\r\nhello\r\n" has e = 1
      // and needs 1 + 2 + 5 + 2 = 10 bytes.
      while (buf_.size() < e + 2 + len + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      r.body += buf_.substr(e + 2, len);
      buf_.erase(0, e + 2 + len + 2);
      if (len == 0) break;
    }
  } else if (r.status != 204 && r.status != 304 && !(r.status >= 100 && r.status < 200)) {
    // No length: the body runs to the close of the connection.
    while (Fill(deadline)) {
    }
    r.body = buf_;
    buf_.clear();
  }
  return r;
}

// Data that still arrives is read and dropped; a recv of 0 or an error, such as a reset, counts as
// closed.
bool HttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // The clock moves on after the loop test, so the rest can be negative, and poll would take a
    // negative time-out as no limit.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) return false;
    char tmp[4096];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
  return false;
}

void HttpConnection::Abort() {
  if (fd_ < 0) return;
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  // Keeps the destructor from closing the same descriptor number again.
  fd_ = -1;
}

// A body that is present but empty still gives "Content-Length: 0"; nullopt gives no such line.
std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers,
                         const std::optional<std::string>& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (body) r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  r += "\r\n";
  if (body) r += *body;
  return r;
}

std::optional<HttpResponse> Fetch(int port, const std::string& raw_request,
                                  std::chrono::milliseconds timeout) {
  HttpConnection c(port);
  if (!c.connected() || !c.Send(raw_request)) return std::nullopt;
  return c.Read(timeout);
}

}  // namespace testsupport
