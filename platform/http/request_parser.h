// Reads one HTTP/1.x request from raw bytes: the request line, the header
// fields and the body, and decides how the body is framed. It reads straight
// into our own types: header values of any length (Beast's own message keeps
// lengths in 16 bits) and the body into the caller's buffer, so nothing of a
// body is held before a handler asks.
//
// No sockets: the server feeds it from a connection, tests and the fuzz
// target from memory, through the parser's put(). The head is refused when
// it could be read in more than one way (where its body ends, which host it
// is for): a reader that guesses differently from a proxy in front of it
// would take the rest of one request for the start of the next:
//   - the version is neither 1.0 nor 1.1;
//   - HTTP/1.1 without a Host field, or any request with more than one;
//   - Transfer-Encoding in an HTTP/1.0 request, in more than one field,
//     beside Content-Length, or with any value but "chunked" (no other
//     transfer coding is implemented, so none can be read);
//   - a Content-Length that is not one decimal number up to 2^63-1 (several
//     equal ones count as one).
// A refusal surfaces as an error of Beast's HTTP category from put(), like
// every other malformed head (a Content-Length that is not a number, two
// that differ, a bad chunk), and refusal() tells which of the rules above it
// broke (kNone for the malformed heads Beast itself refuses).
//
// Memory: besides the caller's input buffer, the head is held once more in
// the fields here (both bounded by the header limit given at construction);
// body bytes go only to the buffer given by SetBuffer. Time: linear in the
// input, however it is split (an unfinished head is scanned on from where the
// last search stopped).
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace platform::http {

// Largest request line plus header fields the server reads; above it the
// answer is 431.
inline constexpr uint32_t kMaxHeaderBytes = 1 << 20;

enum class HeadRefusal {
  kNone,
  kVersion,                  // neither HTTP/1.0 nor HTTP/1.1
  kNoHost,                   // HTTP/1.1 without Host
  kManyHosts,                // more than one Host field
  kTransferEncodingHttp10,   // Transfer-Encoding in HTTP/1.0
  kManyTransferEncodings,    // more than one Transfer-Encoding field
  kTransferCoding,           // Transfer-Encoding other than "chunked"
  kLengthAndTransferCoding,  // Transfer-Encoding beside Content-Length
  kContentLengthRange,       // Content-Length above 2^63-1
};

// Short English text of a refusal, for logs and tests.
std::string_view HeadRefusalText(HeadRefusal r);

// How the body of an accepted request is delimited.
enum class BodyFraming {
  kNone,     // no body
  kLength,   // Content-Length bytes (possibly 0)
  kChunked,  // chunked transfer coding
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `max_header_bytes`: the largest request line plus header fields.
  explicit RequestParser(uint32_t max_header_bytes);

  std::string method;
  std::string target;
  int version = 11;  // 10 * major + minor
  Headers headers;

  // Known once the head is read and accepted.
  BodyFraming framing() const;
  // The body's length when framed by length, else -1 (unknown or none).
  int64_t body_length() const;
  HeadRefusal refusal() const { return refusal_; }

  // Body bytes go to `b`; put() stops with need_buffer when it is full.
  void SetBuffer(std::span<char> b) {
    out_ = b;
    got_ = 0;
  }
  size_t got() const { return got_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_str,
                       boost::beast::string_view t, int v, boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::system::error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override {
    return Put(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::system::error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  size_t Put(boost::beast::string_view body, boost::system::error_code& ec);

  int hosts_ = 0;
  int transfer_encodings_ = 0;
  std::string transfer_encoding_;  // the first field's value
  HeadRefusal refusal_ = HeadRefusal::kNone;
  std::span<char> out_;
  size_t got_ = 0;
};

}  // namespace platform::http
