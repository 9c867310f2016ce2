#include "platform/http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/http/request_parser.h"
#include "platform/http/url.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

std::chrono::nanoseconds ReadLimit(int64_t timeout_ms) {
  if (timeout_ms <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(timeout_ms * 1'000'000 * 4 / 5);
}

std::chrono::nanoseconds WriteLimit(int64_t timeout_ms) {
  if (timeout_ms <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(timeout_ms * 1'000'000 * 11 / 10);
}

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Responses kept in memory before they go out in chunks.
constexpr size_t kResponseBuffer = 64 * 1024;
// Unread request body we still read past to keep a connection open.
constexpr size_t kMaxDrainBytes = 256 * 1024;

thread_local bool on_loop_thread = false;

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + LowerFirst(std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The content type of a body that the handler did not label.
std::string SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t ws = head.find_first_not_of("\t\n\f\r ");
  std::string_view trimmed = ws == std::string_view::npos ? std::string_view() : head.substr(ws);
  auto starts_fold = [&](std::string_view prefix) {
    if (trimmed.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = trimmed[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<TITLE"}) {
    if (starts_fold(tag)) return "text/html; charset=utf-8";
  }
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  if (head.substr(0, 3) == std::string_view("\x1f\x8b\x08", 3)) return "application/x-gzip";
  if (head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string ErrorText(const error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == bhttp::error::partial_message || ec == asio::error::eof) return "unexpected EOF";
  return ec.message();
}

std::string FormatAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

// Connections known to the server, so that a graceful stop can reach them.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void CloseIfIdle() = 0;  // any thread
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        ioc(std::max(1, options.threads)),
        accept_strand(asio::make_strand(ioc)),
        acceptor(accept_strand) {}

  ServerOptions options;
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;

  std::vector<Route> routes;
  RouteWrapper route_wrapper;
  Middleware not_found_wrapper;
  Router router;
  Handler not_found;

  std::atomic<uint16_t> port{0};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<ConnBase>> conns;
  bool running = false;
  bool accept_closed = false;
  bool done = false;

  Error BindRoutes();
  Error LoadTls();
  Error Listen();
  asio::awaitable<void> AcceptLoop();
  void BeginShutdown();
  void Register(std::shared_ptr<ConnBase> c) {
    std::lock_guard<std::mutex> lock(mu);
    conns.insert(std::move(c));
  }
  void Unregister(const std::shared_ptr<ConnBase>& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      conns.erase(c);
    }
    CheckDone();
  }
  void CheckDone() {
    std::lock_guard<std::mutex> lock(mu);
    if (done || !stopping || !accept_closed || !conns.empty()) return;
    done = true;
    ioc.stop();
    cv.notify_all();
  }

  // Routing: the one place that decides how a request is answered.
  asio::awaitable<void> Serve(Request& req, ResponseWriter& w) {
    Router::Match m = router.Find(req.method, req.clean_path);
    switch (m.outcome) {
      case Router::Outcome::kFound:
        req.params = std::move(m.params);
        req.route_path = m.route->path;
        co_await m.route->handler(req, w);
        break;
      case Router::Outcome::kMethodNotAllowed:
        // No wrapper runs for a wrong method: just the answer.
        w.Header().Set("Allow", m.allow);
        w.WriteHeader(405);
        break;
      case Router::Outcome::kNotFound:
        co_await not_found(req, w);
        break;
    }
  }
};

namespace {

template <class Stream>
auto& Lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

// One connection: reads requests one after the other and answers them.
template <class Stream>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  using Parser = RequestParser;

  // The server outlives every connection coroutine: they run on its loop.
  Conn(Server::Impl* srv, Stream stream, std::string remote)
      : srv_(srv), stream_(std::move(stream)), remote_(std::move(remote)) {
    read_limit_ = ReadLimit(srv_->options.timeout_ms);
    write_limit_ = WriteLimit(srv_->options.timeout_ms);
  }

  void CloseIfIdle() override {
    auto self = this->shared_from_this();
    asio::post(Lowest(stream_).get_executor(), [self] {
      error_code ignored;
      if (self->idle_) Lowest(self->stream_).socket().cancel(ignored);
    });
  }

  asio::awaitable<void> Run();

  // Body reading, used by ConnBody.
  asio::awaitable<Result<size_t>> ReadBody(std::span<char> buf, uint64_t generation);
  // Response writing, used by ConnWriter.
  asio::awaitable<Error> Send(std::string data) {
    ArmWrite();
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data), kAwait);
    if (ec) {
      broken_ = true;
      co_return Error::New("write tcp " + remote_ + ": " + ErrorText(ec));
    }
    co_return Error();
  }

  bool stopping() const { return srv_->stopping.load(); }

  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool response_started_ = false;  // bytes of the answer are on the wire
  bool close_after_ = false;

 private:
  void ArmRead() {
    if (read_limit_.count() > 0) {
      Lowest(stream_).expires_at(read_deadline_);
    } else {
      Lowest(stream_).expires_never();
    }
  }
  void ArmWrite() {
    if (write_limit_.count() > 0) {
      Lowest(stream_).expires_at(write_deadline_);
    } else {
      Lowest(stream_).expires_never();
    }
  }
  Result<Request> MakeRequest();
  void WatchPeer();
  asio::awaitable<void> SendCanned(std::string_view status_line_and_text);
  asio::awaitable<void> Close(bool linger);

  Server::Impl* srv_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::chrono::nanoseconds read_limit_{0}, write_limit_{0};
  Clock::time_point read_deadline_, write_deadline_;
  bool idle_ = false;
  // While a handler runs with its body fully read, a watch on the socket
  // notices the client going away and cancels the request's context.
  bool serving_ = false;
  bool watching_ = false;
  Context::CancelFunc cancel_request_;
  bool broken_ = false;      // read or write failed: the connection cannot be reused
  uint64_t generation_ = 0;  // which request a body belongs to
  uint64_t body_read_ = 0;   // bytes of the current body handed out
};

template <class Stream>
class ConnBody final : public BodyReader {
 public:
  ConnBody(std::shared_ptr<Conn<Stream>> conn, uint64_t generation)
      : conn_(std::move(conn)), generation_(generation) {}
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    co_return co_await conn_->ReadBody(buf, generation_);
  }

 private:
  std::shared_ptr<Conn<Stream>> conn_;
  uint64_t generation_;
};

template <class Stream>
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn<Stream>& conn, bool head, bool keep_alive, bool http10)
      : conn_(conn), head_(head), keep_alive_(keep_alive), http10_(http10) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }
  bool HeaderWritten() const override { return wrote_header_; }
  int Status() const override { return status_; }

  asio::awaitable<Error> Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowed()) co_return Error();
    body_written_ += data.size();
    if (head_) co_return Error();
    pending_.append(data);
    if (pending_.size() >= kResponseBuffer) co_return co_await FlushPending(false);
    co_return Error();
  }

  // Sends whatever is still held; ends a chunked body.
  asio::awaitable<Error> Finish() {
    if (!wrote_header_) WriteHeader(200);
    co_return co_await FlushPending(true);
  }

  bool keep_alive() const { return keep_alive_; }

 private:
  bool BodyAllowed() const { return !(status_ == 204 || status_ == 304 || status_ < 200); }

  std::string HeadBlock(bool final) {
    std::string reason(StatusText(status_));
    if (reason.empty()) reason = "status code " + std::to_string(status_);
    if (conn_.stopping() || conn_.close_after_) keep_alive_ = false;
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + reason + "\r\n";
    if (!headers_.Has("Content-Type") && BodyAllowed() && body_written_ > 0) {
      headers_.Set("Content-Type", SniffContentType(pending_));
    }
    if (!headers_.Has("Date")) headers_.Set("Date", HttpDate());
    if (BodyAllowed() && !headers_.Has("Content-Length") && !headers_.Has("Transfer-Encoding")) {
      if (final) {
        headers_.Set("Content-Length", std::to_string(body_written_));
      } else {
        chunked_ = true;
        headers_.Set("Transfer-Encoding", "chunked");
      }
    }
    if (!keep_alive_) {
      headers_.Set("Connection", "close");
    } else if (http10_) {
      headers_.Set("Connection", "keep-alive");  // HTTP/1.0 closes unless told otherwise
    }
    for (const auto& [k, v] : headers_.fields()) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  asio::awaitable<Error> FlushPending(bool final) {
    std::string out;
    if (!conn_.response_started_) {
      out = HeadBlock(final);
      conn_.response_started_ = true;
    }
    if (chunked_) {
      if (!pending_.empty()) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
        out += size;
        out += pending_;
        out += "\r\n";
      }
      if (final) out += "0\r\n\r\n";
    } else {
      out += pending_;
    }
    pending_.clear();
    if (out.empty()) co_return Error();
    co_return co_await conn_.Send(std::move(out));
  }

  Conn<Stream>& conn_;
  bool head_;
  bool keep_alive_;
  bool http10_;
  Headers headers_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool chunked_ = false;
  size_t body_written_ = 0;
  std::string pending_;
};

template <class Stream>
asio::awaitable<Result<size_t>> Conn<Stream>::ReadBody(std::span<char> buf, uint64_t generation) {
  if (generation != generation_ || !parser_) {
    co_return Error::New("http: invalid Read on closed Body");
  }
  if (buf.empty() || parser_->is_done()) co_return size_t{0};
  if (broken_) co_return Error::New("http: body read after a failed read");
  if (expect_continue_ && !continue_sent_ && !response_started_) {
    continue_sent_ = true;
    if (Error e = co_await Send("HTTP/1.1 100 Continue\r\n\r\n")) co_return e;
  }
  for (;;) {
    ArmRead();
    parser_->SetBuffer(buf);
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buf_, *parser_, kAwait);
    (void)n;
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = parser_->got();
    parser_->SetBuffer({});
    body_read_ += got;
    if (ec) {
      broken_ = true;
      co_return Error::New(ErrorText(ec));
    }
    if (parser_->is_done()) WatchPeer();
    if (got > 0 || parser_->is_done()) co_return got;
  }
}

template <class Stream>
void Conn<Stream>::WatchPeer() {
  if (!serving_ || watching_ || broken_) return;
  watching_ = true;
  auto self = this->shared_from_this();
  Context::CancelFunc cancel = cancel_request_;
  auto watch = [self, cancel]() -> asio::awaitable<void> {
    auto& sock = Lowest(self->stream_).socket();
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    char c;
    ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // End of stream or a reset: nobody is waiting for the answer any more.
    // Bytes (a next request) are left where they are.
    if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cancel();
  };
  asio::co_spawn(Lowest(stream_).get_executor(), watch, asio::detached);
}

template <class Stream>
Result<Request> Conn<Stream>::MakeRequest() {
  Request req;
  req.method = parser_->method;
  req.target = parser_->target;
  req.proto = parser_->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  std::string_view target = req.target;
  std::string_view path;
  if (!target.empty() && target[0] == '/') {
    path = target;
  } else if (target == "*") {
    path = target;
  } else if (size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    size_t slash = target.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  } else {
    return Error::New("invalid request target");
  }
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    req.raw_query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  if (size_t hash = req.raw_query.find('#'); hash != std::string::npos) req.raw_query.resize(hash);
  Result<std::string> decoded = PathUnescape(path);
  if (!decoded.ok()) return decoded.error();
  req.path = std::move(*decoded);
  req.clean_path = req.path == "*" ? req.path : CleanPath(req.path);
  req.headers = std::move(parser_->headers);
  switch (parser_->framing()) {
    case BodyFraming::kLength:
      req.content_length = parser_->body_length();
      break;
    case BodyFraming::kChunked:
      req.content_length = -1;
      break;
    case BodyFraming::kNone:
      req.content_length = 0;
      break;
  }
  req.remote_addr = remote_;
  req.tls = !std::is_same_v<Stream, beast::tcp_stream>;
  return req;
}

template <class Stream>
asio::awaitable<void> Conn<Stream>::SendCanned(std::string_view status) {
  // Even without a configured limit, never wait forever on a refused request.
  auto limit = write_limit_.count() > 0 ? write_limit_ : std::chrono::nanoseconds(5'000'000'000);
  Lowest(stream_).expires_after(limit);
  std::string text = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                     std::string(status);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text), kAwait);
  (void)n;
  if (ec) broken_ = true;
}

template <class Stream>
asio::awaitable<void> Conn<Stream>::Close(bool linger) {
  error_code ec;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    if (linger && !broken_) {
      // The peer may still be sending: stop our side, read what is left for a
      // short while, so that closing does not reset the answer away.
      Lowest(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
      Lowest(stream_).expires_after(std::chrono::milliseconds(500));
      char sink[16 * 1024];
      for (;;) {
        auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), kAwait);
        (void)n;
        if (rec) break;
      }
    }
  } else {
    if (!broken_) {
      Lowest(stream_).expires_after(std::chrono::milliseconds(500));
      auto [sec] = co_await stream_.async_shutdown(kAwait);
      (void)sec;
    }
  }
  Lowest(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
  Lowest(stream_).socket().close(ec);
}

template <class Stream>
asio::awaitable<void> Conn<Stream>::Run() {
  auto self = this->shared_from_this();
  bool linger = false;
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    read_deadline_ = Clock::now() + read_limit_;
    ArmRead();
    idle_ = true;  // a connection that has sent nothing yet counts as idle
    error_code ec;
    if (stopping()) {
      ec = asio::error::operation_aborted;
    } else {
      std::tie(ec) = co_await stream_.async_handshake(ssl::stream_base::server, kAwait);
    }
    idle_ = false;
    if (ec) {
      broken_ = true;
      srv_->Unregister(self);
      co_await Close(false);
      co_return;
    }
  }
  for (;;) {
    parser_.emplace(kMaxHeaderBytes);
    ++generation_;
    body_read_ = 0;
    expect_continue_ = continue_sent_ = response_started_ = close_after_ = false;

    read_deadline_ = Clock::now() + read_limit_;
    ArmRead();
    idle_ = buf_.size() == 0;
    if (stopping() && idle_) break;
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buf_, *parser_, kAwait);
    (void)n;
    idle_ = false;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await SendCanned("431 Request Header Fields Too Large");
        linger = true;
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await SendCanned("400 Bad Request");
        linger = true;
      } else {
        broken_ = true;
      }
      break;
    }
    write_deadline_ = Clock::now() + write_limit_;

    Result<Request> made = MakeRequest();
    if (!made.ok()) {
      co_await SendCanned("400 Bad Request");
      linger = true;
      break;
    }
    Request req = std::move(*made);
    auto [ctx, cancel] = Context::Background().WithCancel();
    req.ctx = ctx;
    req.body = std::make_shared<ConnBody<Stream>>(self, generation_);
    std::string expect = req.headers.Get("Expect");
    expect_continue_ = parser_->version >= 11 && beast::iequals(expect, "100-continue");

    bool head = req.method == "HEAD";
    ConnWriter<Stream> writer(*this, head, parser_->keep_alive(), parser_->version == 10);
    bool failed = false;
    serving_ = true;
    cancel_request_ = cancel;
    if (parser_->is_done()) WatchPeer();
    try {
      co_await srv_->Serve(req, writer);
    } catch (...) {
      // Nothing sensible can be said on this connection any more.
      failed = true;
    }
    serving_ = false;
    if (watching_) {
      error_code ignored;
      Lowest(stream_).socket().cancel(ignored);  // only the watch is pending now
      watching_ = false;
    }
    cancel_request_ = nullptr;
    cancel();
    if (failed) {
      broken_ = true;
      break;
    }
    bool body_pending = !parser_->is_done();
    if (body_pending) {
      if (expect_continue_ && !continue_sent_) {
        // The client waits for our go-ahead before sending: never drain.
        close_after_ = true;
      } else if (!response_started_ && !stopping() &&
                 (req.content_length < 0 ||
                  static_cast<uint64_t>(req.content_length) - body_read_ <= kMaxDrainBytes)) {
        // Read past a modest unread rest so that the connection can be kept;
        // a larger one closes it after the answer.
        Result<bool> drained = co_await Discard(*req.body, kMaxDrainBytes);
        if (!drained.ok() || !*drained) close_after_ = true;
      } else {
        close_after_ = true;
      }
      body_pending = !parser_->is_done();
    }
    if (Error e = co_await writer.Finish()) break;
    if (!writer.keep_alive() || broken_ || close_after_) {
      linger = body_pending && !broken_;
      break;
    }
  }
  ++generation_;  // bodies handed out are closed from now on
  srv_->Unregister(self);
  co_await Close(linger);
}

}  // namespace

Error Server::Impl::BindRoutes() {
  Router r;
  for (const Route& route : routes) {
    Route bound = route;
    if (route_wrapper) bound.handler = route_wrapper(route);
    if (Error e = r.Add(std::move(bound))) return e;
  }
  router = std::move(r);
  Handler nf = [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    (void)co_await WriteNotFound(w);
  };
  not_found = not_found_wrapper ? not_found_wrapper(nf) : nf;
  return Error();
}

Error Server::Impl::LoadTls() {
  if (options.cert_file.empty() && options.key_file.empty()) return Error();
  Result<std::string> cert = ReadFile(options.cert_file);
  if (!cert.ok()) return cert.error();
  Result<std::string> key = ReadFile(options.key_file);
  if (!key.ok()) return key.error();
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  ctx.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec)
    return Error::New("tls: failed to load certificate " + options.cert_file + ": " + ec.message());
  ctx.use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return Error::New("tls: failed to load key " + options.key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Error::New("tls: private key does not match public key");
  }
  tls.emplace(std::move(ctx));
  return Error();
}

Error Server::Impl::Listen() {
  std::string addr = options.host + ":" + std::to_string(options.port);
  if (options.port < 0 || options.port > 65535) {
    return Error::New("listen tcp " + addr + ": address " + std::to_string(options.port) +
                      ": invalid port");
  }
  error_code ec;
  std::string host = options.host.empty() ? "0.0.0.0" : options.host;
  tcp::endpoint ep;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) {
    ep = tcp::endpoint(ip, static_cast<uint16_t>(options.port));
  } else {
    // Names are resolved once here, before serving: nothing runs on the loop yet.
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(options.port), ec);
    if (ec || results.empty()) {
      return Error::New("listen tcp " + addr + ": lookup " + host + ": " + ec.message());
    }
    ep = results.begin()->endpoint();
  }
  auto fail = [&](const char* op) {
    return Error::New("listen tcp " + addr + ": " + op + ": " + LowerFirst(ec.message()));
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port = acceptor.local_endpoint(ec).port();
  return Error();
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  Impl* self = this;  // not owning: pending work must not keep the loop alive
  std::chrono::milliseconds backoff(0);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors and the like: wait a little and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer t(accept_strand, backoff);
      co_await t.async_wait(kAwait);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto remote_ep = socket.remote_endpoint(ignored);
    std::string remote = FormatAddress(remote_ep);
    auto ex = socket.get_executor();
    if (tls) {
      using S = beast::ssl_stream<beast::tcp_stream>;
      auto c =
          std::make_shared<Conn<S>>(self, S(beast::tcp_stream(std::move(socket)), *tls), remote);
      Register(c);
      asio::co_spawn(ex, c->Run(), asio::detached);
    } else {
      auto c = std::make_shared<Conn<beast::tcp_stream>>(self, beast::tcp_stream(std::move(socket)),
                                                         remote);
      Register(c);
      asio::co_spawn(ex, c->Run(), asio::detached);
    }
  }
  error_code ignored;
  acceptor.close(ignored);
  {
    std::lock_guard<std::mutex> lock(mu);
    accept_closed = true;
  }
  CheckDone();
}

void Server::Impl::BeginShutdown() {
  stopping = true;
  Impl* self = this;  // not owning, as every handler queued on our own loop
  asio::post(accept_strand, [self] {
    error_code ignored;
    self->acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<ConnBase>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu);
    snapshot.assign(conns.begin(), conns.end());
  }
  for (auto& c : snapshot) c->CloseIfIdle();
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { Shutdown(); }

const ServerOptions& Server::options() const { return impl_->options; }

void Server::AddRoute(std::string method, std::string path, Handler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void Server::SetRouteWrapper(RouteWrapper wrap) { impl_->route_wrapper = std::move(wrap); }
void Server::SetNotFoundWrapper(Middleware wrap) { impl_->not_found_wrapper = std::move(wrap); }

Error Server::Start(std::function<void()> before_accept) {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.running || s.done) return Error::New("http: server already started");
  }
  if (Error e = s.BindRoutes()) return e;
  if (Error e = s.LoadTls()) return e;
  if (Error e = s.Listen()) return e;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.running = true;
  }
  if (before_accept) before_accept();
  asio::co_spawn(s.accept_strand, s.AcceptLoop(), asio::detached);
  if (s.stopping) s.BeginShutdown();

  auto run = [&s] {
    on_loop_thread = true;
    s.ioc.run();
    on_loop_thread = false;
  };
  std::vector<std::thread> extra;
  for (int i = 1; i < std::max(1, s.options.threads); ++i) extra.emplace_back(run);
  run();
  for (auto& t : extra) t.join();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.running = false;
    s.done = true;
  }
  s.cv.notify_all();
  return Error();
}

void Server::Shutdown() {
  Impl& s = *impl_;
  bool running;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    running = s.running;
  }
  s.stopping = true;
  if (!running) return;  // Start sees the flag and stops at once
  s.BeginShutdown();
  if (on_loop_thread) return;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&s] { return s.done; });
}

uint16_t Server::port() const { return impl_->port.load(); }

asio::any_io_executor Server::executor() { return impl_->ioc.get_executor(); }

}  // namespace platform::http
