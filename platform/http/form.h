// Media types, url-encoded forms and multipart forms.
//
// The parsers are pure and incremental where bodies can be large: the
// multipart parser is fed the body in pieces and keeps only field values
// (file parts are streamed past). Errors are values whose texts a client may
// see in a 400 answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace platform::http {

namespace asio = boost::asio;

struct MediaType {
  std::string type;                           // lower case: "multipart/form-data"
  std::map<std::string, std::string> params;  // names lower case
  bool operator==(const MediaType&) const = default;
};

// Parses a Content-Type (or Content-Disposition) value:
// type/subtype *( ";" name "=" (token | quoted-string) ).
Result<MediaType> ParseMediaType(std::string_view value);

// Largest url-encoded body read for a form.
inline constexpr size_t kMaxFormBytes = 10 << 20;
// Bytes a multipart form may keep in memory: every part's header block and
// every field's name and value count.
inline constexpr size_t kMaxMultipartMemory = 32 << 20;
// Parts of one multipart body, files included.
inline constexpr size_t kMaxMultipartParts = 1000;
// Header lines of one part, and the bytes of its header block (the lines with
// their line breaks, not the blank line that ends the block).
inline constexpr size_t kMaxPartHeaders = 100;
inline constexpr size_t kMaxPartHeaderBytes = 16 << 10;
// Longest boundary: the bound every client keeps, and what keeps the search
// for it linear in the body.
inline constexpr size_t kMaxBoundaryBytes = 70;
// Blanks allowed after a boundary, before its line break.
inline constexpr size_t kMaxBoundaryPadding = 1024;

// Incremental multipart/form-data parser. Feed() the body in pieces, then
// Finish(). Field parts (no filename) become values; file parts are read past
// and only counted. The result does not depend on how the body is cut into
// pieces; the work is linear in the body's size and the memory is bounded by
// `max_memory` plus the pieces that are fed.
class MultipartParser {
 public:
  explicit MultipartParser(std::string boundary, size_t max_memory = kMaxMultipartMemory);

  Error Feed(std::string_view data);
  // Checks that the closing boundary was seen; returns the fields. Call once.
  Result<Values> Finish();

  size_t file_parts() const { return file_parts_; }
  // Bytes counted against the memory limit so far.
  size_t kept() const { return kept_; }

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kBody, kDone };
  // Consumes what it can of in_ from pos_; sets progressed when it moved on.
  Error Step(bool& progressed);
  Error StartPart(std::string_view headers);
  Error Keep(size_t n);

  std::string delimiter_;  // "\r\n--" + boundary
  size_t max_memory_;
  State state_ = State::kPreamble;
  std::string buf_;      // the unconsumed tail of earlier pieces
  std::string_view in_;  // what Feed works on: buf_, or the piece itself
  size_t pos_ = 0;       // consumed bytes of in_
  size_t scanned_ = 0;   // header bytes already searched for their end
  size_t padding_ = 0;   // blanks seen after the current boundary
  bool opening_checked_ = false;
  bool dashes_checked_ = false;
  Error err_;
  Values values_;
  size_t kept_ = 0;
  size_t parts_ = 0;
  size_t file_parts_ = 0;
  bool part_is_file_ = false;
  bool part_named_ = false;
  std::string part_name_;
  std::string part_value_;
};

// Parses a complete multipart body (tests, small bodies).
Result<Values> ParseMultipart(std::string_view body, std::string_view boundary);

// The form of a request, as request binding reads it: the query; for POST,
// PUT and PATCH with Content-Type application/x-www-form-urlencoded also the
// body's fields (query values first); for multipart/form-data with any method
// the body's fields. For POST, PUT and PATCH a Content-Type that is present
// but not a valid media type is an error. An empty Content-Type is taken as
// application/octet-stream (no form fields).
asio::awaitable<Result<Values>> ReadForm(Request& req);

}  // namespace platform::http
