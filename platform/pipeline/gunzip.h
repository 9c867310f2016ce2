// Gzip request bodies.
//
// When Content-Encoding contains "gzip", the inner chain reads the body's
// decompressed stream. The gzip header is read before the inner chain runs:
// a body whose header cannot be read is answered 400 with an empty body.
// The rest is inflated only as the handler reads, into the handler's own
// buffer, so a request costs a fixed amount of memory (the inflate window
// and one input buffer) however far its body inflates; a stream that
// inflates beyond the limit fails the read that would cross it.
// Content-Length keeps the declared (compressed) length.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <span>

#include "platform/http/bind_request.h"
#include "platform/http/body.h"
#include "platform/http/handler.h"

namespace platform::pipeline {

struct GunzipSettings {
  // The most decompressed bytes a body may hold: the JSON body limit.
  size_t max_bytes = http::kMaxJsonBodyBytes;
};

http::Middleware GunzipWrapper(const GunzipSettings& settings);

// The error text of a stream that inflates beyond the limit.
inline constexpr const char* kBodyTooLarge = "http: request body too large";

// The decompressed stream of a gzip body (one member or several in a row, as
// gzip(1) writes them when files are concatenated).
//
// Errors: ReadHeader and Read return "gzip: invalid header" for a header
// that is not gzip's, "unexpected EOF" for a stream cut short, "gzip: " and
// zlib's text for corrupt data or a failed check, kBodyTooLarge beyond
// `limit`, or the raw body's own error. Errors are final. Used by one
// coroutine at a time.
class GunzipBody final : public http::BodyReader {
 public:
  GunzipBody(std::shared_ptr<http::BodyReader> raw, size_t limit);
  ~GunzipBody() override;
  GunzipBody(const GunzipBody&) = delete;
  GunzipBody& operator=(const GunzipBody&) = delete;

  // Reads the first member's header (Read does it when not done before).
  boost::asio::awaitable<Error> ReadHeader();
  boost::asio::awaitable<Result<size_t>> Read(std::span<char> buf) override;

  static constexpr size_t kInputBuffer = 16 * 1024;

 private:
  // Reads more raw input when the last is used up; sets eof_ at its end.
  boost::asio::awaitable<Error> Fill();
  // Inflates up to n bytes into out: 0 only at the end of the last member.
  boost::asio::awaitable<Result<size_t>> Inflate(char* out, size_t n);
  Error Fail(Error e);

  std::shared_ptr<http::BodyReader> raw_;
  size_t limit_;
  z_stream zs_{};
  gz_header head_{};
  bool init_ = false;
  std::unique_ptr<char[]> in_;
  bool eof_ = false;         // the raw body has ended
  bool in_header_ = true;    // the current member's header is not read yet
  bool member_end_ = false;  // the current member has ended
  bool done_ = false;        // the last member has ended
  size_t produced_ = 0;
  Error failed_;
};

}  // namespace platform::pipeline
