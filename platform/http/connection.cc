// One connection: reads requests one after the other, hands each to the
// router with a stream of its body and a writer for its answer, and decides
// after each answer whether the connection carries another request.
#include "platform/http/internal/connection.h"

#include <sys/socket.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/http/internal/response_writer.h"
#include "platform/http/request_parser.h"
#include "platform/http/url.h"

namespace platform::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Unread request body we still read past to keep a connection open.
constexpr size_t kMaxDrainBytes = 256 * 1024;

// The most of a connection's answer buffers kept from one answer to the
// next; an idle connection holds no more than that.
constexpr size_t kKeptAnswerBytes = 16 * 1024;
constexpr size_t kKeptFields = 32;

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

// Fills `req` from the head just read; the method, target and header fields
// are moved out of the parser. Fails for a target that is neither a path,
// "*" nor an absolute URL, and for a path that does not decode.
Error MakeRequest(RequestParser& parser, const std::string& remote, bool tls, Request& req) {
  req.method = std::move(parser.method);
  req.target = std::move(parser.target);
  req.proto = parser.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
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
  req.headers = std::move(parser.headers);
  switch (parser.framing()) {
    case BodyFraming::kLength:
      req.content_length = parser.body_length();
      break;
    case BodyFraming::kChunked:
      req.content_length = -1;
      break;
    case BodyFraming::kNone:
      req.content_length = 0;
      break;
  }
  req.remote_addr = remote;
  req.tls = tls;
  return Error();
}

template <class Stream>
auto& Lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

template <class Stream>
class Conn final : public ConnBase,
                   public ResponseChannel,
                   public std::enable_shared_from_this<Conn<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, ConnSocket>;

  Conn(Server::Impl* srv, Stream stream, std::string remote)
      : srv_(srv),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        read_wd_(Lowest(stream_).get_executor()),
        write_wd_(Lowest(stream_).get_executor()) {
    read_limit_ = ReadLimit(srv_->options.timeout_ms);
    write_limit_ = WriteLimit(srv_->options.timeout_ms);
  }

  void CloseIfIdle() override {
    auto self = this->shared_from_this();
    asio::post(Lowest(stream_).get_executor(), [self] {
      error_code ignored;
      if (self->idle_) Lowest(self->stream_).cancel(ignored);
    });
  }

  asio::awaitable<void> Run();

  // The body stream of the request of `generation`.
  asio::awaitable<Result<size_t>> ReadBody(std::span<char> buf, uint64_t generation);

  // ResponseChannel.
  bool ClosesAfterAnswer() const override { return stopping() || close_after_; }
  bool ResponseStarted() const override { return response_started_; }
  void MarkResponseStarted() override { response_started_ = true; }
  asio::awaitable<Error> Send(std::string data) override {
    ArmWrite();
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data), kAwait);
    (void)n;
    ec = Disarm(write_wd_, ec);
    if (ec) {
      broken_ = true;
      co_return Error::New("write tcp " + remote_ + ": " + ErrorText(ec));
    }
    co_return Error();
  }

 private:
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, LoopStrand>;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  // The time limit of the reads, or of the writes, of this connection. An
  // operation only records its deadline; the timer, once waiting, is left
  // alone, and when it fires for a deadline that has since moved on it
  // waits again for the new one. Deadlines only move later from one request
  // to the next, so a busy connection costs about one timer wake-up per
  // time limit instead of a timer armed and cancelled around every read and
  // write (a trip through the reactor's timer queue and one more completion
  // each).
  struct Watchdog {
    explicit Watchdog(const LoopStrand& ex) : timer(ex) {}
    Timer timer;
    Clock::time_point deadline = kNever;   // of the operation in progress
    Clock::time_point armed_for = kNever;  // what the timer waits for; kNever: idle
    uint64_t wait = 0;                     // the wait that counts; older ones were replaced
    bool fired = false;                    // the operation in progress ran out of time
  };

  bool stopping() const { return srv_->stopping.load(); }
  ConnSocket& socket() { return Lowest(stream_); }

  // The next operation of `w`'s direction must end by `deadline` (kNever: no limit).
  void Arm(Watchdog& w, Clock::time_point deadline) {
    w.deadline = deadline;
    w.fired = false;
    if (deadline == kNever || w.armed_for <= deadline) return;
    Wait(w, deadline);
  }
  // The operation ended with `ec`; a time-out when its watchdog cut it.
  error_code Disarm(Watchdog& w, error_code ec) {
    w.deadline = kNever;
    if (w.fired) return beast::error::timeout;
    return ec;
  }
  void Wait(Watchdog& w, Clock::time_point at) {
    w.armed_for = at;
    w.timer.expires_at(at);
    uint64_t wait = ++w.wait;
    w.timer.async_wait([self = this->shared_from_this(), &w, wait](error_code ec) {
      self->OnWatchdog(w, wait, ec);
    });
  }
  void OnWatchdog(Watchdog& w, uint64_t wait, error_code ec) {
    if (wait != w.wait) return;  // a wait for an earlier deadline took over
    w.armed_for = kNever;
    if (ec || w.deadline == kNever) return;  // shut, or no operation in progress
    if (Clock::now() < w.deadline) return Wait(w, w.deadline);
    // As a timed-out stream does: close the socket, so that the operation
    // and every later one fail.
    w.fired = true;
    error_code ignored;
    socket().close(ignored);
  }
  void StopWatchdogs() {
    for (Watchdog* w : {&read_wd_, &write_wd_}) {
      w->deadline = kNever;
      w->timer.cancel();
    }
  }
  // Sends what the socket takes at once, on this thread: an answer that fits
  // the socket's buffer goes out in one send(2), and the request ends
  // without a trip through the loop's queue and the strand (which an
  // asynchronous write costs even when the first send takes everything). The
  // caller writes the rest, if any, asynchronously. A TLS stream sends
  // nothing here.
  size_t SendNow(std::string_view data, error_code& ec) {
    ec = {};
    if constexpr (kTls) {
      return 0;
    } else {
      if (data.empty()) return 0;
      size_t n = socket().write_some(asio::buffer(data), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      return n;
    }
  }
  void ArmRead() { Arm(read_wd_, read_limit_.count() > 0 ? read_deadline_ : kNever); }
  void ArmWrite() { Arm(write_wd_, write_limit_.count() > 0 ? write_deadline_ : kNever); }

  // The steps of Run. Each returns false when the connection ends; how it
  // closes is then in linger_. The steps of every request are plain
  // functions around awaits written in Run itself, so that a request costs
  // no coroutine frame of the connection's own (a frame is an allocation
  // once Asio's small per-thread cache is full, and a trip through its
  // awaitable machinery).
  asio::awaitable<bool> Handshake();
  // Before reading the next request's head; false when the connection ends
  // instead (stopping while idle).
  bool BeginHead();
  // The head is read as Beast's header reader reads it, without its two
  // layers of composed operations (each tracks work through the executor
  // and, when the buffer already holds the head, posts once more): the
  // parser takes what is buffered; while it needs more, one read of up to
  // 64 KiB follows.
  //
  // Parses what is buffered; an error other than needing more ends the head.
  error_code ParseHead();
  // Room for the next read; none, with buffer_overflow in `ec`, when the
  // buffer cannot grow.
  std::optional<beast::flat_buffer::mutable_buffers_type> HeadRoom(error_code& ec);
  // After a read of `n` bytes that ended with `ec`: the end of the stream as
  // the parser sees it, or the new bytes parsed.
  error_code TookHeadBytes(error_code ec, size_t n);
  // What the head just read (with `ec`) makes of the exchange.
  enum class HeadOutcome { kServe, kEnd, kRefuse431, kRefuse400 };
  HeadOutcome EndHead(error_code ec, Request& req);
  // Sets up the request's context and body; the writer is made by the caller.
  void BeginServing(Request& req);
  // After the handler, whether it finished or threw: the watch on the peer
  // stops and the request's context is cancelled.
  void EndServing();
  // After the handler: reads past a modest unread body or decides to close;
  // true when body bytes are still unread.
  asio::awaitable<bool> SettleBody(Request& req);
  // After the answer: whether the connection carries another request.
  bool KeepOpen(const ConnWriter& writer, bool body_pending);

  // The watch on the peer starts once something first waits on the
  // request's cancellation (the first registration on its context: a
  // back-end call, the time-out's waiter) and the body is read: a handler
  // that answers without waiting (most do) never needs one, and costs no
  // trip through the loop to find that out.
  void WantWatch();
  void WatchPeer();
  asio::awaitable<void> SendCanned(std::string_view status_line_and_text);
  asio::awaitable<void> Close();

  Server::Impl* srv_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buf_;
  // The answer's body while its handler writes it, and the bytes that end
  // the answer: kept from one request to the next, so that an answer of the
  // usual size costs no allocation for either.
  std::string body_buf_;
  std::string out_buf_;
  // The same for header fields: the request's (handed to the parser) and
  // the answer's.
  Headers request_fields_;
  Headers answer_fields_;
  std::optional<RequestParser> parser_;
  std::chrono::nanoseconds read_limit_{0}, write_limit_{0};
  Clock::time_point read_deadline_, write_deadline_;
  Watchdog read_wd_, write_wd_;
  bool idle_ = false;
  // While a handler runs with its body fully read, a watch on the socket
  // notices the client going away and cancels the request's context.
  bool serving_ = false;
  bool watching_ = false;
  bool watch_wanted_ = false;  // something waits on the request's cancellation
  Context::CancelFunc cancel_request_;
  bool broken_ = false;      // read or write failed: the connection cannot be reused
  bool linger_ = false;      // on close, read what the peer still sends for a moment
  uint64_t generation_ = 0;  // which request a body belongs to
  uint64_t body_read_ = 0;   // bytes of the current body handed out
  // The exchange in progress.
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool response_started_ = false;  // bytes of the answer are on the wire
  bool close_after_ = false;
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
    ec = Disarm(read_wd_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = parser_->got();
    parser_->SetBuffer({});
    body_read_ += got;
    if (ec) {
      broken_ = true;
      co_return Error::New(ErrorText(ec));
    }
    if (parser_->is_done() && watch_wanted_) WatchPeer();
    if (got > 0 || parser_->is_done()) co_return got;
  }
}

template <class Stream>
void Conn<Stream>::WantWatch() {
  // On the strand. A registration outliving its request (a cut-off inner
  // chain's) may start the watch of a later request: a watch it needs no
  // less once something waits, and one that cancels only that request.
  if (!serving_) return;
  watch_wanted_ = true;
  if (parser_->is_done()) WatchPeer();
}

template <class Stream>
void Conn<Stream>::WatchPeer() {
  if (!serving_ || watching_ || broken_) return;
  watching_ = true;
  socket().async_wait(
      tcp::socket::wait_read,
      [self = this->shared_from_this(), cancel = cancel_request_](error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        char c;
        ssize_t n = ::recv(self->socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        // End of stream or a reset: nobody is waiting for the answer any more.
        // Bytes (a next request) are left where they are.
        if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cancel();
      });
}

template <class Stream>
asio::awaitable<void> Conn<Stream>::SendCanned(std::string_view status) {
  // Even without a configured limit, never wait forever on a refused request.
  auto limit = write_limit_.count() > 0 ? write_limit_ : std::chrono::nanoseconds(5'000'000'000);
  Arm(write_wd_, Clock::now() + limit);
  std::string text = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                     std::string(status);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text), kAwait);
  (void)n;
  if (Disarm(write_wd_, ec)) broken_ = true;
}

template <class Stream>
asio::awaitable<void> Conn<Stream>::Close() {
  error_code ec;
  if constexpr (!kTls) {
    if (linger_ && !broken_) {
      // The peer may still be sending: stop our side, read what is left for a
      // short while, so that closing does not reset the answer away.
      socket().shutdown(tcp::socket::shutdown_send, ec);
      Arm(read_wd_, Clock::now() + std::chrono::milliseconds(500));
      char sink[16 * 1024];
      for (;;) {
        auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), kAwait);
        (void)n;
        if (rec) break;
      }
      (void)Disarm(read_wd_, {});
    }
  } else {
    if (!broken_) {
      Arm(read_wd_, Clock::now() + std::chrono::milliseconds(500));
      Arm(write_wd_, Clock::now() + std::chrono::milliseconds(500));
      auto [sec] = co_await stream_.async_shutdown(kAwait);
      (void)sec;
    }
  }
  StopWatchdogs();
  socket().shutdown(tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

template <class Stream>
asio::awaitable<bool> Conn<Stream>::Handshake() {
  if constexpr (kTls) {
    read_deadline_ = Clock::now() + read_limit_;
    ArmRead();
    idle_ = true;  // a connection that has sent nothing yet counts as idle
    error_code ec;
    if (stopping()) {
      ec = asio::error::operation_aborted;
    } else {
      std::tie(ec) = co_await stream_.async_handshake(ssl::stream_base::server, kAwait);
    }
    ec = Disarm(read_wd_, ec);
    idle_ = false;
    if (ec) {
      broken_ = true;
      co_return false;
    }
  }
  co_return true;
}

template <class Stream>
bool Conn<Stream>::BeginHead() {
  parser_.emplace(kMaxHeaderBytes);
  parser_->headers = std::move(request_fields_);
  parser_->headers.clear();
  ++generation_;
  body_read_ = 0;
  expect_continue_ = continue_sent_ = response_started_ = close_after_ = false;
  watch_wanted_ = false;

  read_deadline_ = Clock::now() + read_limit_;
  ArmRead();
  idle_ = buf_.size() == 0;
  return !(stopping() && idle_);
}

template <class Stream>
error_code Conn<Stream>::ParseHead() {
  error_code ec;
  if (buf_.size() == 0) return ec;
  size_t used = parser_->put(buf_.data(), ec);
  buf_.consume(used);
  if (ec == bhttp::error::need_more) ec = {};
  return ec;
}

template <class Stream>
std::optional<beast::flat_buffer::mutable_buffers_type> Conn<Stream>::HeadRoom(error_code& ec) {
  size_t size = beast::read_size(buf_, 65536);
  if (size == 0) {
    ec = bhttp::error::buffer_overflow;
    return std::nullopt;
  }
  try {
    return buf_.prepare(size);
  } catch (const std::length_error&) {
    ec = bhttp::error::buffer_overflow;
    return std::nullopt;
  }
}

template <class Stream>
error_code Conn<Stream>::TookHeadBytes(error_code ec, size_t n) {
  buf_.commit(n);
  if (ec == asio::error::eof) {
    // A head begun and cut short is a partial message; none at all is the
    // peer closing between requests.
    if (!parser_->got_some()) return bhttp::error::end_of_stream;
    ec = {};
    parser_->put_eof(ec);
    return ec;
  }
  if (ec) return ec;
  return ParseHead();
}

template <class Stream>
typename Conn<Stream>::HeadOutcome Conn<Stream>::EndHead(error_code ec, Request& req) {
  ec = Disarm(read_wd_, ec);
  idle_ = false;
  if (ec) {
    if (ec == bhttp::error::header_limit) return HeadOutcome::kRefuse431;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return HeadOutcome::kRefuse400;
    }
    broken_ = true;
    return HeadOutcome::kEnd;
  }
  write_deadline_ = Clock::now() + write_limit_;
  if (Error e = MakeRequest(*parser_, remote_, kTls, req)) return HeadOutcome::kRefuse400;
  return HeadOutcome::kServe;
}

template <class Stream>
void Conn<Stream>::BeginServing(Request& req) {
  // The hook runs on the thread that registers, mostly this strand's own
  // (the request's coroutine), where dispatch runs it at once.
  auto [ctx, cancel] = Context::Background().WithCancelOnFirstWait([weak = this->weak_from_this()] {
    if (auto self = weak.lock()) {
      asio::dispatch(self->socket().get_executor(), [self] { self->WantWatch(); });
    }
  });
  req.ctx = std::move(ctx);
  // A request without a body reads as one that has ended, as the shared
  // empty body does: only a body on the wire needs the connection's reader.
  if (!parser_->is_done()) {
    req.body = std::make_shared<ConnBody<Stream>>(this->shared_from_this(), generation_);
  }
  expect_continue_ =
      parser_->version >= 11 && beast::iequals(req.headers.Get("Expect"), "100-continue");
  serving_ = true;
  cancel_request_ = std::move(cancel);
}

template <class Stream>
void Conn<Stream>::EndServing() {
  serving_ = false;
  if (watching_) {
    error_code ignored;
    socket().cancel(ignored);  // only the watch is pending now
    watching_ = false;
  }
  Context::CancelFunc cancel_now = std::move(cancel_request_);
  cancel_request_ = nullptr;
  cancel_now();
}

template <class Stream>
asio::awaitable<bool> Conn<Stream>::SettleBody(Request& req) {
  if (parser_->is_done()) co_return false;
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
  co_return !parser_->is_done();
}

template <class Stream>
bool Conn<Stream>::KeepOpen(const ConnWriter& writer, bool body_pending) {
  if (!writer.keep_alive() || broken_ || close_after_) {
    // What the peer still sends of an unread body is read for a moment, so
    // that closing does not reset the answer away.
    linger_ = body_pending && !broken_;
    return false;
  }
  return true;
}

template <class Stream>
asio::awaitable<void> Conn<Stream>::Run() {
  auto self = this->shared_from_this();
  bool open = kTls ? co_await Handshake() : true;
  while (open) {
    // Lives in this frame: a request costs no frame of its own here.
    Request req;

    // The head.
    if (!BeginHead()) break;
    error_code read_ec = ParseHead();
    while (!read_ec && !parser_->is_header_done()) {
      std::optional<beast::flat_buffer::mutable_buffers_type> room = HeadRoom(read_ec);
      if (!room) break;
      auto [ec, n] = co_await stream_.async_read_some(*room, kAwait);
      read_ec = TookHeadBytes(ec, n);
    }
    HeadOutcome head = EndHead(read_ec, req);
    if (head != HeadOutcome::kServe) {
      if (head != HeadOutcome::kEnd) {
        co_await SendCanned(head == HeadOutcome::kRefuse431 ? "431 Request Header Fields Too Large"
                                                            : "400 Bad Request");
        linger_ = true;
      }
      break;
    }

    // The handler.
    BeginServing(req);
    body_buf_.clear();
    answer_fields_.clear();
    ConnWriter writer(*this, req.method == "HEAD", parser_->keep_alive(), parser_->version == 10,
                      answer_fields_, body_buf_);
    bool failed = false;
    try {
      if (const Handler* h = srv_->HandlerFor(req, writer)) co_await (*h)(req, writer);
    } catch (...) {
      // Nothing sensible can be said on this connection any more.
      failed = true;
    }
    EndServing();
    if (failed || writer.aborted()) {
      broken_ = true;
      break;
    }

    // The rest of the answer, sent from this frame rather than through Send.
    bool body_pending = parser_->is_done() ? false : co_await SettleBody(req);
    out_buf_.clear();
    writer.TakeRest(out_buf_);
    error_code sent_ec;
    size_t sent = SendNow(out_buf_, sent_ec);
    if (sent_ec) {
      broken_ = true;
      break;
    }
    if (sent < out_buf_.size()) {
      ArmWrite();
      auto [write_ec, write_n] =
          co_await asio::async_write(stream_, asio::buffer(out_buf_) + sent, kAwait);
      (void)write_n;
      if (Disarm(write_wd_, write_ec)) {
        broken_ = true;
        break;
      }
    }
    open = KeepOpen(writer, body_pending);
    // A large answer's buffers are not kept for the next one, nor are the
    // field lists of a request or an answer with many fields.
    for (std::string* b : {&body_buf_, &out_buf_}) {
      if (b->capacity() > kKeptAnswerBytes) std::string().swap(*b);
    }
    request_fields_ = std::move(req.headers);
    for (Headers* h : {&request_fields_, &answer_fields_}) {
      h->clear();
      if (h->fields().capacity() > kKeptFields) *h = Headers();
    }
  }
  ++generation_;  // bodies handed out are closed from now on
  srv_->Unregister(self);
  co_await Close();
}

template <class Stream>
void Start(Server::Impl* srv, Stream stream, std::string remote) {
  auto ex = Lowest(stream).get_executor();
  auto c = std::make_shared<Conn<Stream>>(srv, std::move(stream), std::move(remote));
  srv->Register(c);
  asio::co_spawn(ex, c->Run(), asio::detached);
}

}  // namespace

void ServeConnection(Server::Impl* srv, ConnSocket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Direct sends (SendNow) must never wait for the peer.
  socket.non_blocking(true, ignored);
  std::string remote = FormatAddress(socket.remote_endpoint(ignored));
  if (srv->tls) {
    using S = beast::ssl_stream<ConnSocket>;
    Start(srv, S(std::move(socket), *srv->tls), std::move(remote));
  } else {
    Start(srv, std::move(socket), std::move(remote));
  }
}

}  // namespace platform::http
