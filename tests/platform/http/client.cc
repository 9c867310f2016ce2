#include "tests/platform/http/client.h"

#include <sys/socket.h>
#include <sys/time.h>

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

std::unique_ptr<RawConn> RawConn::Dial(uint16_t port, bool tls) {
  std::unique_ptr<RawConn> c(new RawConn());
  c->sock_ = std::make_unique<tcp::socket>(c->ioc_);
  boost::system::error_code ec;
  c->sock_->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  timeval tv{10, 0};  // no test read waits longer than this
  setsockopt(c->sock_->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c->sock_->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (tls) {
    c->tls_ctx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    c->tls_ctx_->set_verify_mode(asio::ssl::verify_none);
    c->tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(*c->sock_, *c->tls_ctx_);
    c->tls_->handshake(asio::ssl::stream_base::client, ec);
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
  if (tls_) {
    asio::write(*tls_, asio::buffer(bytes), ec);
  } else {
    asio::write(*sock_, asio::buffer(bytes), ec);
  }
  return !ec;
}

size_t RawConn::ReadSome(char* buf, size_t n, boost::system::error_code& ec) {
  if (tls_) return tls_->read_some(asio::buffer(buf, n), ec);
  return sock_->read_some(asio::buffer(buf, n), ec);
}

bool RawConn::Fill(boost::system::error_code& ec) {
  char buf[16384];
  size_t n = ReadSome(buf, sizeof buf, ec);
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
  r.status = std::stoi(line->substr(9, 3));
  for (;;) {
    auto h = ReadLine();
    if (!h) return std::nullopt;
    if (h->empty()) break;
    size_t colon = h->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string v = h->substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    r.headers.emplace_back(h->substr(0, colon), v);
  }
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
    in_.clear();
  }
  return r;
}

bool RawConn::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    Fill(ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::ssl::error::stream_truncated) {
      return true;
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return true;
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
  if (final_) return *final_;
  if (!thread_.joinable()) return Error();
  server_->Shutdown();
  final_ = result_.get();
  thread_.join();
  return *final_;
}

bool RunningServer::Returned(std::chrono::milliseconds wait) {
  return result_.valid() && result_.wait_for(wait) == std::future_status::ready;
}

std::string GetRequest(const std::string& target, const std::string& extra,
                       const std::string& method) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace platform::http::testing
