/*
 * Sends authenticated GET requests to the Kubernetes API server, with a new TLS connection for
 * each. Get and Watch both begin with Impl::Open, which resolves, connects, shakes hands and sends
 * the request, then hands back a stream whose answer is still unread. Get collects the whole body,
 * while Watch passes it chunk by chunk through a LineReader to the handler. GetBlocking runs Get
 * on an event loop of its own. After New, the token is the one part of the shared state that
 * changes, and a mutex guards it.
 */
#include "platform/kube/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/core/file.h"
#include "platform/core/text.h"
#include "platform/json/reader.h"

namespace platform::kube {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;
// Makes an await return its error code as the first tuple element instead of throwing, so each
// step can turn a failure into an Error with its own text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A token file is a few KiB; anything far larger is not one.
constexpr size_t kMaxTokenBytes = 64 << 10;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool IsIpv6Literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The buffer has the size of an IPv6 address, which also holds the four bytes of an IPv4 one; the
// parsed address itself is not used.
bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || IsIpv6Literal(host);
}

Result<std::string> ReadToken(const std::string& path) {
  auto raw = ReadFile(path, kMaxTokenBytes);
  if (!raw) return Error::Wrap(raw.error(), "k8s: service account token: " + raw.error().Text());
  // The token becomes part of a header line, so a newline at the end of the file must not come
  // along. A file of nothing but white space counts as empty.
  std::string token(TrimSpace(*raw));
  if (token.empty()) return Error::New("k8s: service account token: " + path + " is empty");
  return token;
}

// The reason of a failed TLS handshake: the certificate check's own verdict
// when it failed, else the TLS layer's message.
std::string HandshakeReason(Stream& stream, const beast::error_code& ec) {
  // The verdict is still X509_V_OK when the handshake failed for another reason, such as a dropped
  // connection; then the error code's message is the useful one.
  long verdict = SSL_get_verify_result(stream.native_handle());  // NOLINT(runtime/int)
  if (verdict != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verdict));
  }
  return ec.message();
}

}  // namespace

Result<InClusterConfig> LoadInClusterConfig() {
  InClusterConfig c;
  c.host = Env("KUBERNETES_SERVICE_HOST");
  c.port = Env("KUBERNETES_SERVICE_PORT");
  if (c.host.empty() || c.port.empty()) {
    return Error::New(
        "k8s: unable to load in-cluster configuration: KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined (not running inside a cluster?)");
  }
  // An override that is set but empty counts as not set and gives way to the default path.
  c.token_file = Env(kTokenFileEnv);
  if (c.token_file.empty()) c.token_file = kDefaultTokenFile;
  c.ca_file = Env(kCaFileEnv);
  if (c.ca_file.empty()) c.ca_file = kDefaultCaFile;
  // Reads the token just to report a bad file early; the text is dropped, and New reads it again.
  if (auto token = ReadToken(c.token_file); !token) return token.error();
  return c;
}

// Shared by all requests of one client. New fills in the configuration, the TLS context and the
// host texts before the client exists, so they can be read later without a lock.
struct Client::Impl {
  InClusterConfig config;
  ClientOptions options;
  ssl::context tls{ssl::context::tls_client};
  std::string host_header;
  std::string base_url;

  std::mutex mu;      // guards token
  std::string token;  // the last token read; never logged

  std::string Token() {
    // The file is read before the lock is taken, so the mutex covers just the swap and the copy
    // that is returned. A read that fails, say while the file is being replaced, does not fail the
    // request.
    auto fresh = ReadToken(config.token_file);
    std::lock_guard lock(mu);
    if (fresh) token = std::move(*fresh);  // else keep the last good one
    return token;
  }

  // Connects, shakes hands and sends GET `path`; the stream is ready for
  // the answer. The lowest layer's expiry is `deadline`.
  asio::awaitable<Result<std::unique_ptr<Stream>>> Open(
      const std::string& path, std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(config.host, config.port, kTuple);
    if (rec) {
      co_return Error::New(fmt::format("k8s: resolve {}: {}", config.host, rec.message()));
    }
    // Owned by a pointer so that it can be handed to the caller; an early co_return destroys it,
    // which closes the socket.
    auto stream = std::make_unique<Stream>(ex, tls);
    // The TLS server name extension carries DNS names, not addresses, so an IP literal is not
    // sent. The certificate check below works for both.
    if (!IsIpLiteral(config.host) &&
        !SSL_set_tlsext_host_name(stream->native_handle(), config.host.c_str())) {
      co_return Error::New("k8s: cannot set the TLS server name");
    }
    // Both settings must precede the handshake. verify_peer checks the chain up to the CA; the
    // callback checks that the certificate belongs to this host, without which any certificate
    // from that CA would pass.
    stream->set_verify_mode(ssl::verify_peer);
    stream->set_verify_callback(ssl::host_name_verification(config.host));
    // A fixed point in time, not a limit per step: with 10 s in all, a connect and handshake that
    // end 4 s in leave 6 s for the request and the answer.
    beast::get_lowest_layer(*stream).expires_at(deadline);
    auto [cec, ep] = co_await beast::get_lowest_layer(*stream).async_connect(endpoints, kTuple);
    if (cec) co_return Error::New(fmt::format("k8s: connect {}: {}", base_url, cec.message()));
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      co_return Error::New(
          fmt::format("k8s: TLS handshake with {}: {}", base_url, HandshakeReason(*stream, hec)));
    }
    http::request<http::empty_body> req{http::verb::get, path, 11};
    req.set(http::field::host, host_header);
    // Called after the handshake, so the token goes out to a server whose certificate has been
    // checked, and is as fresh as the file.
    req.set(http::field::authorization, "Bearer " + Token());
    req.set(http::field::accept, "application/json");
    req.set(http::field::user_agent, "action-api");
    auto [wec, wn] = co_await http::async_write(*stream, req, kTuple);
    (void)wn;
    if (wec) co_return Error::New(fmt::format("k8s: GET {}: {}", path, wec.message()));
    co_return std::move(stream);
  }

  // Adds the API's own explanation when the body is a Status object: "k8s: GET /x: 403 Forbidden:
  // no access". A body that is not JSON or has no message leaves the text at "403 Forbidden".
  static std::string Refusal(const std::string& path, unsigned code, std::string_view reason,
                             std::string_view body) {
    std::string msg;
    if (auto v = json::Parse(body)) msg = StatusMessage(*v);
    if (msg.empty()) return fmt::format("k8s: GET {}: {} {}", path, code, reason);
    return fmt::format("k8s: GET {}: {} {}: {}", path, code, reason, msg);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header merely
// declares.
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(InClusterConfig config, ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->options = options;
  const auto& c = impl->config;
  // An IPv6 address needs brackets before a port: "fd00::1" and "443" give "[fd00::1]:443".
  // config.host stays bare, as the resolver and the certificate check need it.
  std::string host = IsIpv6Literal(c.host) ? "[" + c.host + "]" : c.host;
  impl->host_header = host + ":" + c.port;
  impl->base_url = "https://" + impl->host_header;
  boost::system::error_code ec;
  impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // The context starts without trusted roots, so the certificates in this file are the ones that
  // can vouch for the server.
  impl->tls.load_verify_file(c.ca_file, ec);
  if (ec) {
    return Error::New(fmt::format("k8s: CA file {}: {}", c.ca_file, ec.message()));
  }
  if (auto token = ReadToken(c.token_file); !token) {
    return token.error();
  } else {
    // The first fallback for Token, should a later read of the file fail.
    impl->token = std::move(*token);
  }
  // Plain new, since make_unique cannot reach the private constructor.
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

std::string Client::BaseUrl() const { return impl_->base_url; }

// The path is taken by value because the coroutine outlives the call expression; a reference could
// dangle once it suspends.
asio::awaitable<Result<std::string>> Client::Get(std::string path) {
  auto deadline = std::chrono::steady_clock::now() + impl_->options.request_timeout;
  auto opened = co_await impl_->Open(path, deadline);
  if (!opened) co_return opened.error();
  Stream& stream = **opened;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.header_limit(impl_->options.max_header_bytes);
  parser.body_limit(impl_->options.max_body_bytes);
  // Reads the complete answer. A header or body over its limit ends in an error, not in a
  // shortened body.
  auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
  (void)n;
  if (ec) co_return Error::New(fmt::format("k8s: GET {}: {}", path, ec.message()));
  auto& res = parser.get();
  if (res.result() != http::status::ok) {
    co_return Error::New(Impl::Refusal(path, res.result_int(), res.reason(), res.body()));
  }
  co_return std::move(res.body());
}

Result<std::string> Client::GetBlocking(std::string path) {
  asio::io_context ioc;
  std::optional<Result<std::string>> out;
  // The lambda may capture locals by reference because run() below does not return before the
  // coroutine has finished.
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await Get(std::move(path))); },
      [&](std::exception_ptr e) {
        // An exception out of Get would leave `out` empty; here it becomes an Error, so the caller
        // still gets a value.
        if (e && !out) out.emplace(Error::New("k8s: GET failed unexpectedly"));
      });
  ioc.run();
  if (!out) return Error::New("k8s: GET did not finish");
  return std::move(*out);
}

asio::awaitable<Error> Client::Watch(std::string path, std::chrono::steady_clock::time_point until,
                                     LineHandler on_line) {
  auto deadline =
      std::min(until, std::chrono::steady_clock::now() + impl_->options.request_timeout);
  auto opened = co_await impl_->Open(path, deadline);
  if (!opened) co_return opened.error();
  Stream& stream = **opened;
  beast::flat_buffer buf;
  // buffer_body writes into a chunk supplied for each read, so memory does not grow with the
  // length of the stream.
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(impl_->options.max_header_bytes);
  parser.body_limit(impl_->options.max_watch_bytes);
  // Stops after the header, but may already have taken body bytes into `buf`; the reads below must
  // go on with the same buffer and parser.
  auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, kTuple);
  (void)hn;
  if (hec) co_return Error::New(fmt::format("k8s: watch {}: {}", path, hec.message()));
  const auto& head = parser.get();
  if (head.result() != http::status::ok) {
    co_return Error::New(Impl::Refusal(path, head.result_int(), head.reason(), ""));
  }
  // From here the watch runs until `until`: the resync period.
  beast::get_lowest_layer(stream).expires_at(until);
  LineReader lines(impl_->options.max_line_bytes);
  std::string chunk(64 << 10, '\0');
  while (!parser.is_done()) {
    // Set again in each round, because a read moves the pointer on and counts the size down.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read_some(stream, buf, parser, kTuple);
    (void)n;
    // The size now holds the space left over: 65536 minus 65000 means 536 bytes arrived.
    size_t got = chunk.size() - parser.get().body().size;
    // Comes before the error tests, since bytes can arrive together with need_buffer or a real
    // error and would otherwise be lost.
    if (got > 0) {
      if (Error err = lines.Feed(std::string_view(chunk.data(), got), on_line)) co_return err;
    }
    // The chunk is full and the body goes on, which is no failure.
    if (ec == http::error::need_buffer) continue;
    // Returns before the check for an unfinished line, so a line cut off by the end of the period
    // is dropped without an error.
    if (ec == beast::error::timeout) co_return Error();  // the period is over
    if (ec) co_return Error::New(fmt::format("k8s: watch {}: {}", path, ec.message()));
  }
  // Reached when the body is complete. A last line without its newline may be half an event, so it
  // is reported and not handed to `on_line`.
  if (!lines.pending().empty()) {
    co_return Error::New(
        fmt::format("k8s: watch {}: the answer ended inside a line; {} bytes discarded", path,
                    lines.pending().size()));
  }
  co_return Error();
}

}  // namespace platform::kube
