// A small blocking HTTP/1.1 client for tests: sends raw bytes to 127.0.0.1
// and parses one response (Content-Length, chunked, or up to close).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

struct HttpResponse {
  int status = 0;
  std::string reason;
  // Header names as sent; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A connection that can carry several requests (keep-alive).
class HttpConnection {
 public:
  // Connect failure: connected() false. `receive_buffer` above 0 sets the
  // socket's receive buffer first (a small one makes a client that does not
  // read hold up the server soon).
  explicit HttpConnection(int port, int receive_buffer = 0);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one response; nullopt on close or time-out before a whole response.
  std::optional<HttpResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed the connection within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Closes the connection with a reset (SO_LINGER 0) instead of an orderly
  // end; the object is then not connected.
  void Abort();

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// A whole request: "GET /x HTTP/1.1", headers, body; Host and Content-Length
// (when a body is given) are added, and "Connection: close".
std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers = {},
                         const std::optional<std::string>& body = std::nullopt);

// One request on a new connection.
std::optional<HttpResponse> Fetch(int port, const std::string& raw_request,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
