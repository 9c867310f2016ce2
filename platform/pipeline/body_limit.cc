#include "platform/pipeline/body_limit.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "platform/log/log.h"
#include "platform/pipeline/request_text.h"

namespace platform::pipeline {

http::Middleware BodyLimitWrapper(const BodyLimitSettings& settings) {
  int64_t limit = settings.max_bytes;
  return [limit](http::Handler next) -> http::Handler {
    if (limit <= 0) return next;
    auto inner = std::make_shared<const http::Handler>(std::move(next));
    return [inner, limit](http::Request& r,
                          http::ResponseWriter& w) -> http::asio::awaitable<void> {
      if (r.content_length > limit) {
        constexpr int kStatus = 413;
        log::Logger(r.ctx).Error(RequestRecord(
            r,
            fmt::format("request entity too large, limit is {}, but got {}, rejected with code {}",
                        limit, r.content_length, kStatus)));
        w.WriteHeader(kStatus);
        co_return;
      }
      co_await (*inner)(r, w);
    };
  };
}

}  // namespace platform::pipeline
