// Request bodies as streams.
//
// A body is read only when a handler asks for it, so a large body costs no
// memory until then. BodyReader is an interface so that wrappers can decorate
// it (a gunzip reader wraps the connection's reader, a limit reader wraps
// either). Errors are returned as values; a reader is used by one coroutine at
// a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace platform::http {

namespace asio = boost::asio;

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes into buf. Returns the count, 0 only at the
  // end of the body (or when buf is empty).
  virtual asio::awaitable<Result<size_t>> Read(std::span<char> buf) = 0;
};

// Reads the body to its end, keeping at most `max_bytes` bytes: a longer body
// is cut there and the rest is left unread.
asio::awaitable<Result<std::string>> ReadAll(BodyReader& body, size_t max_bytes);

// Reads and discards up to `max_bytes`; true when the end of the body was reached.
asio::awaitable<Result<bool>> Discard(BodyReader& body, size_t max_bytes);

// A body held in memory (tests, bodies that a wrapper has already buffered).
// `pieces`, when given, are the most bytes each successive Read returns, as a
// connection hands a body over in pieces of its own choosing; once they are
// used up, a Read fills what it is given.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data, std::vector<size_t> pieces = {})
      : data_(std::move(data)), pieces_(std::move(pieces)) {}
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  std::vector<size_t> pieces_;
  size_t next_piece_ = 0;
};

// The body of a request that has none.
std::shared_ptr<BodyReader> EmptyBody();

}  // namespace platform::http
