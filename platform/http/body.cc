#include "platform/http/body.h"

#include <algorithm>
#include <cstring>

namespace platform::http {

asio::awaitable<Result<std::string>> ReadAll(BodyReader& body, size_t max_bytes) {
  std::string out;
  char chunk[16 * 1024];
  while (out.size() < max_bytes) {
    size_t want = std::min(sizeof chunk, max_bytes - out.size());
    Result<size_t> n = co_await body.Read(std::span<char>(chunk, want));
    if (!n.ok()) co_return n.error();
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  co_return out;
}

asio::awaitable<Result<bool>> Discard(BodyReader& body, size_t max_bytes) {
  char chunk[16 * 1024];
  size_t total = 0;
  while (total <= max_bytes) {
    Result<size_t> n = co_await body.Read(std::span<char>(chunk, sizeof chunk));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return true;
    total += *n;
  }
  co_return false;
}

asio::awaitable<Result<size_t>> StringBody::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  // A zero-sized piece would read as the end of the body.
  if (n > 0 && next_piece_ < pieces_.size())
    n = std::min(n, std::max<size_t>(pieces_[next_piece_++], 1));
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

namespace {

// Reads nothing and holds no position: one instance serves every request.
class NoBody final : public BodyReader {
 public:
  asio::awaitable<Result<size_t>> Read(std::span<char>) override { co_return size_t{0}; }
};

}  // namespace

std::shared_ptr<BodyReader> EmptyBody() {
  // Every request starts with this body until the connection sets its own,
  // so it must cost no allocation. Never destroyed: requests may outlive
  // static destruction on detached threads.
  static const std::shared_ptr<BodyReader>* const empty =
      new std::shared_ptr<BodyReader>(std::make_shared<NoBody>());
  return *empty;
}

}  // namespace platform::http
