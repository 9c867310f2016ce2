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
// Field bytes a multipart form may keep in memory.
inline constexpr size_t kMaxMultipartMemory = 32 << 20;

// Incremental multipart/form-data parser. Feed() the body in pieces, then
// Finish(). Field parts (no filename) become values; file parts are read past
// and only counted.
class MultipartParser {
 public:
  explicit MultipartParser(std::string boundary, size_t max_memory = kMaxMultipartMemory);

  Error Feed(std::string_view data);
  // Checks that the closing boundary was seen; returns the fields.
  Result<Values> Finish();

  size_t file_parts() const { return file_parts_; }

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kBody, kDone };
  Error Step(bool& progressed);
  Error StartPart(std::string_view headers);

  std::string delimiter_;  // "\r\n--" + boundary
  size_t max_memory_;
  State state_ = State::kPreamble;
  std::string buf_;
  Error err_;
  Values values_;
  size_t kept_ = 0;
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
