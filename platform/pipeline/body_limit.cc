#include "platform/pipeline/body_limit.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "platform/log/log.h"
#include "platform/pipeline/request_text.h"

namespace platform::pipeline {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> Refuse(int64_t limit, http::Request& r, http::ResponseWriter& w) {
  constexpr int kStatus = 413;
  log::Logger(r.ctx).Error(RequestRecord(
      r, fmt::format("request entity too large, limit is {}, but got {}, rejected with code {}",
                     limit, r.content_length, kStatus)));
  w.WriteHeader(kStatus);
  co_return;
}

}  // namespace

http::Middleware BodyLimitWrapper(const BodyLimitSettings& settings) {
  int64_t limit = settings.max_bytes;
  return [limit](http::Handler next) -> http::Handler {
    if (limit <= 0) return next;
    auto inner = std::make_shared<const http::Handler>(std::move(next));
    // Not a coroutine itself: an accepted request goes straight to the inner
    // chain, with no frame of this wrapper around it.
    return [inner, limit](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
      if (r.content_length > limit) return Refuse(limit, r, w);
      return (*inner)(r, w);
    };
  };
}

}  // namespace platform::pipeline
