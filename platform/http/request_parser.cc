/*
 * Collects a request head through the callbacks of Beast's parser and judges it once all its
 * fields are in. The field callback only stores values and counts the Host and Transfer-Encoding
 * fields; on_header_impl then applies the framing rules to those counts and records the refusal
 * beside the error code. Body bytes, chunked or not, go through Put into the buffer the caller
 * set, which the caller has to renew when it is full.
 */
#include "platform/http/request_parser.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

namespace platform::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

std::string_view HeadRefusalText(HeadRefusal r) {
  switch (r) {
    case HeadRefusal::kNone:
      return "";
    case HeadRefusal::kVersion:
      return "unsupported protocol version";
    case HeadRefusal::kNoHost:
      return "missing required Host header";
    case HeadRefusal::kManyHosts:
      return "too many Host headers";
    case HeadRefusal::kTransferEncodingHttp10:
      return "Transfer-Encoding in an HTTP/1.0 request";
    case HeadRefusal::kManyTransferEncodings:
      return "too many Transfer-Encoding headers";
    case HeadRefusal::kTransferCoding:
      return "unsupported transfer encoding";
    case HeadRefusal::kLengthAndTransferCoding:
      return "both Transfer-Encoding and Content-Length";
    case HeadRefusal::kContentLengthRange:
      return "bad Content-Length";
  }
  return "";
}

RequestParser::RequestParser(uint32_t max_header_bytes) {
  header_limit(max_header_bytes);
  // Nothing here holds a body: the readers that take it cap what they read.
  body_limit(boost::none);
}

BodyFraming RequestParser::framing() const {
  if (chunked()) return BodyFraming::kChunked;
  // This tests presence, not value: "Content-Length: 0" gives kLength, not kNone.
  if (content_length()) return BodyFraming::kLength;
  return BodyFraming::kNone;
}

int64_t RequestParser::body_length() const {
  // Accepted heads never carry a length above the signed range.
  if (auto len = content_length(); len && !chunked()) return static_cast<int64_t>(*len);
  return -1;
}

void RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view method_str,
                                    boost::beast::string_view t, int v, error_code&) {
  method.assign(method_str.data(), method_str.size());
  target.assign(t.data(), t.size());
  version = v;
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int, error_code& ec) {
  // The parser is instantiated for requests only, so a response's start line is an error.
  ec = bhttp::error::bad_method;
}

void RequestParser::on_field_impl(bhttp::field f, boost::beast::string_view name,
                                  boost::beast::string_view value, error_code&) {
  if (f == bhttp::field::host) {
    ++hosts_;
  } else if (f == bhttp::field::transfer_encoding) {
    // The first value is enough, because a second field is refused by its count whatever it says.
    if (transfer_encodings_++ == 0) transfer_encoding_.assign(value.data(), value.size());
  }
  headers.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
}

// The first broken rule is the one reported, so the order matters: an HTTP/1.0 request with both
// Transfer-Encoding and Content-Length gives kTransferEncodingHttp10, not
// kLengthAndTransferCoding.
void RequestParser::on_header_impl(error_code& ec) {
  auto refuse = [&](HeadRefusal r, bhttp::error e) {
    refusal_ = r;
    ec = e;
  };
  if (version != 10 && version != 11)
    return refuse(HeadRefusal::kVersion, bhttp::error::bad_version);
  if (hosts_ > 1) return refuse(HeadRefusal::kManyHosts, bhttp::error::bad_value);
  // HTTP/1.0 (version 10) may leave Host out, but two Host fields are refused in either version by
  // the check above.
  if (hosts_ == 0 && version >= 11) return refuse(HeadRefusal::kNoHost, bhttp::error::bad_value);
  if (transfer_encodings_ > 0) {
    if (version < 11) {
      return refuse(HeadRefusal::kTransferEncodingHttp10, bhttp::error::bad_transfer_encoding);
    }
    if (transfer_encodings_ > 1) {
      return refuse(HeadRefusal::kManyTransferEncodings, bhttp::error::bad_transfer_encoding);
    }
    if (content_length()) {
      return refuse(HeadRefusal::kLengthAndTransferCoding, bhttp::error::bad_transfer_encoding);
    }
    // The value comes without surrounding blanks; a list ("gzip, chunked"),
    // a quoted or an empty value is a coding we cannot read.
    if (!boost::beast::iequals(transfer_encoding_, "chunked") || !chunked()) {
      return refuse(HeadRefusal::kTransferCoding, bhttp::error::bad_transfer_encoding);
    }
  }
  // Beast holds the length as an unsigned 64-bit number. Refusing 9223372036854775808 and above
  // here is what keeps the cast in body_length() from turning negative, where -1 already means
  // unknown or none.
  if (auto len = content_length();
      len && *len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return refuse(HeadRefusal::kContentLengthRange, bhttp::error::bad_content_length);
  }
}

size_t RequestParser::Put(boost::beast::string_view body, error_code& ec) {
  // With a 10-byte buffer that holds 8, a 5-byte piece copies 2, sets need_buffer and returns 2;
  // the other 3 bytes count as unread. A piece that fits exactly sets no error.
  size_t n = std::min(body.size(), out_.size() - got_);
  // Before SetBuffer the span is empty and its pointer null, so a copy of zero bytes is skipped.
  if (n > 0) std::memcpy(out_.data() + got_, body.data(), n);
  got_ += n;
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

}  // namespace platform::http
