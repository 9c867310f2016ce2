/*
 * Blocking test client and server runner over loopback. Each socket operation passes through
 * RunUntil, which turns an asynchronous call into a blocking one with a deadline. Received bytes
 * collect in in_, from which ReadLine and Read take lines and bodies, leaving any surplus for the
 * next call. The runner learns through one promise that the server is listening and through
 * another what its Start returned, which Stop collects once.
 */
#include "tests/platform/http/client.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

namespace platform::http::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  // The size test must come first: this form of std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> RawResponse::Get(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

template <class Start>
size_t RawConn::RunUntil(Start start, Clock::time_point deadline, boost::system::error_code& ec) {
  bool done = false;
  size_t got = 0;
  start([&](const boost::system::error_code& e, size_t n) {
    done = true;
    ec = e;
    got = n;
  });
  // A loop that has run out of work stays stopped, so without this the next operation on the
  // connection would never run.
  ioc_.restart();
  ioc_.run_until(deadline);
  if (!done) {
    boost::system::error_code ignored;
    sock_->cancel(ignored);
    ioc_.restart();
    // The handler writes to locals of this call by reference, so returning before it has run would
    // leave it writing to a dead stack frame.
    ioc_.run();  // until the cancelled operation has ended
    ec = asio::error::timed_out;
  }
  return got;
}

std::unique_ptr<RawConn> RawConn::Dial(uint16_t port, bool tls, std::chrono::milliseconds limit) {
  std::unique_ptr<RawConn> c(new RawConn());
  RawConn& conn = *c;
  conn.limit_ = limit;
  conn.sock_ = std::make_unique<tcp::socket>(conn.ioc_);
  tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), port);
  boost::system::error_code ec;
  conn.RunUntil(
      [&](auto done) {
        conn.sock_->async_connect(peer, [done](const boost::system::error_code& e) { done(e, 0); });
      },
      Clock::now() + conn.limit_, ec);
  if (ec) return nullptr;
  if (tls) {
    conn.tls_ctx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    conn.tls_ctx_->set_verify_mode(asio::ssl::verify_none);
    // The stream only refers to *sock_, so cancelling the socket in RunUntil also ends TLS
    // operations.
    conn.tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(*conn.sock_, *conn.tls_ctx_);
    conn.RunUntil(
        [&](auto done) {
          conn.tls_->async_handshake(asio::ssl::stream_base::client,
                                     [done](const boost::system::error_code& e) { done(e, 0); });
        },
        Clock::now() + conn.limit_, ec);
    if (ec) return nullptr;
  }
  return c;
}

RawConn::~RawConn() {
  boost::system::error_code ec;
  if (sock_) sock_->close(ec);
}

bool RawConn::Send(const std::string& bytes) {
  boost::system::error_code ec;
  RunUntil(
      [&](auto done) {
        if (tls_) {
          asio::async_write(*tls_, asio::buffer(bytes), done);
        } else {
          asio::async_write(*sock_, asio::buffer(bytes), done);
        }
      },
      Clock::now() + limit_, ec);
  return !ec;
}

size_t RawConn::ReadSome(char* buf, size_t n, Clock::time_point deadline,
                         boost::system::error_code& ec) {
  // Asio reports the end of a stream to one read only: a second one would
  // wait for an event that never comes.
  if (ended_) {
    ec = ended_;
    return 0;
  }
  size_t got = RunUntil(
      [&](auto done) {
        if (tls_) {
          tls_->async_read_some(asio::buffer(buf, n), done);
        } else {
          sock_->async_read_some(asio::buffer(buf, n), done);
        }
      },
      deadline, ec);
  // A timeout is not remembered, as the stream is still open and a later read may succeed.
  if (ec && ec != asio::error::timed_out) ended_ = ec;
  return got;
}

bool RawConn::Fill(Clock::time_point deadline, boost::system::error_code& ec) {
  char buf[16384];
  size_t n = ReadSome(buf, sizeof buf, deadline, ec);
  if (n > 0) in_.append(buf, n);
  return n > 0;
}

std::optional<std::string> RawConn::ReadLine() {
  boost::system::error_code ec;
  for (;;) {
    size_t eol = in_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = in_.substr(0, eol);
      in_.erase(0, eol + 2);
      return line;
    }
    if (!Fill(ec)) return std::nullopt;
  }
}

std::optional<RawResponse> RawConn::Read(bool head) {
  RawResponse r;
  auto line = ReadLine();
  if (!line) return std::nullopt;
  r.status_line = *line;
  if (line->size() < 12) return std::nullopt;
  // In "HTTP/1.1 200 OK" the code is at offsets 9 to 11, hence the minimum of 12 characters above.
  r.status = std::stoi(line->substr(9, 3));
  for (;;) {
    auto h = ReadLine();
    if (!h) return std::nullopt;
    if (h->empty()) break;
    size_t colon = h->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string v = h->substr(colon + 1);
    // For a value that is empty or all blanks the search gives npos, and erase then leaves an
    // empty string.
    v.erase(0, v.find_first_not_of(' '));
    r.headers.emplace_back(h->substr(0, colon), v);
  }
  // These responses have no body whatever their headers say; waiting for one would block. After a
  // 100, call Read again for the final response.
  if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
  boost::system::error_code ec;
  if (auto len = r.Get("Content-Length")) {
    size_t n = std::stoul(*len);
    while (in_.size() < n) {
      if (!Fill(ec)) return std::nullopt;
    }
    r.body = in_.substr(0, n);
    in_.erase(0, n);
  } else if (auto te = r.Get("Transfer-Encoding"); te && EqualFold(*te, "chunked")) {
    for (;;) {
      auto size_line = ReadLine();
      if (!size_line) return std::nullopt;
      size_t n = std::stoul(*size_line, nullptr, 16);
      if (n == 0) {
        ReadLine();
        break;
      }
      // The two extra bytes are the CRLF after the data. For "5\r\nhello\r\n" the size is 5, seven
      // bytes are awaited, five are kept and seven removed.
      while (in_.size() < n + 2) {
        if (!Fill(ec)) return std::nullopt;
      }
      r.body += in_.substr(0, n);
      in_.erase(0, n + 2);
    }
  } else {
    while (Fill(ec)) {
    }
    r.body = std::move(in_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    in_.clear();
  }
  return r;
}

bool RawConn::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    boost::system::error_code ec;
    // Data that still arrives goes into in_ and does not count as closing; the loop goes on
    // against the same deadline.
    Fill(deadline, ec);
    if (ec == asio::error::timed_out) return false;
    if (ec) return true;  // end of stream, a reset, a truncated TLS stream
  }
  return false;
}

Error RunningServer::Start() {
  std::promise<void> listening;
  auto listening_future = listening.get_future();
  auto done = std::make_shared<std::promise<Error>>();
  result_ = done->get_future();
  thread_ = std::thread([this, done, &listening] {
    bool signalled = false;
    Error e = server_->Start([&] {
      signalled = true;
      listening.set_value();
    });
    // Set before the start signal below, so that when Start failed the waiting thread wakes to a
    // result that is already there.
    done->set_value(e);
    if (!signalled) listening.set_value();
  });
  listening_future.wait();
  if (result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
    return Stop();
  }
  return Error();
}

Error RunningServer::Stop() {
  // A future yields its value only once, so the result is kept here and repeated calls, such as
  // the destructor's after an explicit Stop, return it again.
  if (final_) return *final_;
  if (!thread_.joinable()) return Error();
  server_->Shutdown();
  final_ = result_.get();
  thread_.join();
  return *final_;
}

bool RunningServer::Returned(std::chrono::milliseconds wait) {
  // Waiting on a future without shared state is undefined, and result_ has none before Start or
  // after Stop has taken the value.
  return result_.valid() && result_.wait_for(wait) == std::future_status::ready;
}

std::string GetRequest(const std::string& target, const std::string& extra,
                       const std::string& method) {
  // The last CRLF is the blank line that ends the head, so extra must be empty or end in its own
  // CRLF.
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace platform::http::testing
