// A loopback HTTP receiver for tests of outgoing requests: it takes one
// request per connection (headers, then a Content-Length body), keeps it,
// and answers with the bytes it was given, or never, or closes at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpReceiver {
 public:
  enum class Mode { kAnswer, kNeverAnswer };

  // Listens on 127.0.0.1 at a free port.
  HttpReceiver();
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;

  // What the next connections get: a status and body (a whole answer with
  // Content-Length is written), or nothing at all.
  void Answer(int status, const std::string& reason, const std::string& body = "");
  void AnswerRaw(const std::string& bytes);
  void SetMode(Mode mode);

  // Waits until `n` requests have been received; the requests so far.
  std::vector<ReceivedRequest> WaitFor(size_t n, std::chrono::milliseconds timeout);
  std::vector<ReceivedRequest> Received();

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string answer_;
  Mode mode_ = Mode::kAnswer;
  std::vector<ReceivedRequest> received_;
  std::vector<int> open_fds_;  // held connections, closed at the end
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace testsupport
