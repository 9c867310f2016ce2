/*
 * Takes absolute URLs apart and puts them together, and sends one POST over plain TCP, blocking
 * the caller until there is an answer, an error or a time-out. Post first checks everything it was
 * given (URL, scheme, content type, header fields), so bad input fails before a socket is opened.
 * It then runs resolve, connect, write and read as a chain of handlers on an io_context of its
 * own. The handlers share locals of Post by reference, which holds because they run only inside
 * its run_for call. No state outlives a call.
 */
#include "platform/http/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>

#include "platform/core/error.h"
#include "platform/core/text.h"

namespace platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A digit, "+", "-" or "." counts only after the first byte, which must be a letter.
bool SchemeByte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool Unprintable(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // control bytes; with it, UTF-8 text passes.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

bool TokenByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The text itself is left out: a refused URL may carry a password.
Error Refused(std::string_view, std::string_view why) {
  return Error::New("invalid URL: " + std::string(why));
}

}  // namespace

// Cuts the text from left to right: scheme, then authority up to the first "/" or "?", then
// target. The checks on the whole text come first, so the later steps need not look for spaces or
// "#".
Result<AbsoluteUrl> ParseAbsoluteUrl(std::string_view text) {
  for (char c : text) {
    if (Unprintable(c)) return Refused(text, "spaces and control bytes are not allowed");
  }
  // The first colon has to end the scheme: "host:80/x" gives the scheme "host" and is then
  // refused, because "80" follows instead of "//".
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Refused(text, "no scheme");
  for (size_t i = 0; i < colon; ++i) {
    if (!SchemeByte(text[i], i == 0)) return Refused(text, "no scheme");
  }
  if (text.substr(colon + 1, 2) != "//") return Refused(text, "no \"//\" after the scheme");
  if (text.find('#') != std::string_view::npos) return Refused(text, "a fragment is not allowed");
  AbsoluteUrl url;
  url.scheme = ToLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  url.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (url.target.front() == '?') url.target.insert(0, "/");
  // Looks at the authority alone, so an "@" in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return Refused(text, "user information is not allowed");
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets keep the address's own colons apart from the port's: "[::1]:8080" gives the host
  // "::1" and the port "8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Refused(text, "unclosed \"[\"");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Refused(text, "bytes after \"]\"");
      port = after.substr(1);
      if (port.empty()) return Refused(text, "empty port");
    }
    // A zone such as "%eth0" is refused too, as "%" is not in the set.
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return Refused(text, "not an IPv6 address in \"[]\"");
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where the check below
    // refuses it: an unbracketed "::1" splits into ":" and "1".
    const size_t last = authority.rfind(':');
    if (last != std::string_view::npos) {
      host = authority.substr(0, last);
      port = authority.substr(last + 1);
      if (port.empty()) return Refused(text, "empty port");
    }
    if (host.find_first_of(":[]") != std::string_view::npos) {
      return Refused(text, "a host may not hold \":\" or brackets");
    }
  }
  if (host.empty()) return Refused(text, "empty host");
  if (!port.empty()) {
    uint32_t n = 0;
    for (char c : port) {
      // The length test also keeps the sum small: five digits reach 99999 at most, so n cannot
      // overflow before the range check.
      if (c < '0' || c > '9' || port.size() > 5) return Refused(text, "port is not a number");
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n == 0 || n > 65535) return Refused(text, "port out of range");
  }
  url.host = std::string(host);
  url.port = std::string(port);
  return url;
}

std::string FormatUrl(const AbsoluteUrl& url) {
  std::string out = url.scheme + "://";
  // For a parsed URL a colon in the host means it came in brackets, because the other branch
  // refuses colons; the brackets must return or the port could not be told apart.
  const bool v6 = url.host.find(':') != std::string::npos;
  out += v6 ? "[" + url.host + "]" : url.host;
  if (!url.port.empty()) out += ":" + url.port;
  return out + url.target;
}

bool ValidHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!TokenByte(c)) return false;
  }
  // CR and LF are among the refused bytes: either could end the field early and turn the rest of
  // the value into further header lines.
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

Result<PostAnswer> Post(const PostRequest& request) {
  Result<AbsoluteUrl> url = ParseAbsoluteUrl(request.url);
  if (!url.ok()) return url.error();
  if (url->scheme != "http") return Error::New("post: unsupported scheme \"" + url->scheme + "\"");
  if (!ValidHeader("Content-Type", request.content_type)) {
    return Error::New("post: invalid content type");
  }
  for (const auto& [name, value] : request.headers) {
    // The name only: a value may be a credential.
    if (!ValidHeader(name, value)) return Error::New("post: invalid header " + name);
  }

  beast::http::request<beast::http::string_body> req{beast::http::verb::post, url->target, 11};
  req.set(beast::http::field::host, url->port.empty() ? url->host : url->host + ":" + url->port);
  req.set(beast::http::field::content_type, request.content_type);
  // set replaces a field of the same name: of several equal names the last one stays, and a
  // Content-Type in the list overrides content_type.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.body() = request.body;
  // Must come after the body is in place, as it derives Content-Length from the body's size.
  req.prepare_payload();

  // Declared first, destroyed last: handlers still queued when the time is
  // up are dropped with it, never run.
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  // Taking the smaller value first makes the narrowing cast lossless: the default of 1048576
  // becomes 65536.
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(request.max_answer_bytes, 64 << 10)));
  parser.body_limit(request.max_answer_bytes);

  // These two tell the three endings apart after the run: failed is set when a step broke, done
  // when the whole answer was read, and neither when time ran out.
  Error failed;
  bool done = false;
  auto fail = [&failed](const char* step, const boost::system::error_code& ec) {
    failed = Error::New(std::string("post: ") + step + ": " + ec.message());
  };
  // Each handler starts the next step only on success, so the first error leaves no work pending
  // and the run ends early.
  resolver.async_resolve(
      url->host, url->port.empty() ? "80" : url->port,
      [&](const boost::system::error_code& ec, const tcp::resolver::results_type& found) {
        if (ec) return fail("resolve", ec);
        stream.async_connect(found, [&](const boost::system::error_code& ec, const tcp::endpoint&) {
          if (ec) return fail("connect", ec);
          beast::http::async_write(stream, req, [&](const boost::system::error_code& ec, size_t) {
            if (ec) return fail("write", ec);
            beast::http::async_read(stream, buffer, parser,
                                    [&](const boost::system::error_code& ec, size_t) {
                                      if (ec) return fail("read", ec);
                                      done = true;
                                    });
          });
        });
      });
  // Returns once the chain has nothing left to do, or when the timeout has passed with a step
  // still pending.
  io.run_for(request.timeout);
  if (failed) return failed;
  if (!done) {
    return Error::New("post: timed out after " + std::to_string(request.timeout.count()) + " ms");
  }
  PostAnswer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  answer.reason = std::string(parser.get().reason());
  answer.body = std::move(parser.get().body());
  return answer;
}

}  // namespace platform::http
