/*
 * Limits how many requests run at once with a shared atomic counter. A request adds itself first
 * and looks at the old value: over the limit it takes itself off again and answers 503, otherwise
 * a Place object holds its count until the inner chain is over.
 */
#include "platform/pipeline/max_conns.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <utility>

#include "platform/log/log.h"
#include "platform/pipeline/request_text.h"

namespace platform::pipeline {

namespace asio = boost::asio;

namespace {

// Gives the place back however the inner chain ends.
class Place {
 public:
  // Takes over a place already counted by the caller; it does not add one itself.
  explicit Place(std::atomic<int64_t>& inside) : inside_(inside) {}
  ~Place() { inside_.fetch_sub(1, std::memory_order_acq_rel); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  std::atomic<int64_t>& inside_;
};

}  // namespace

http::Middleware MaxConnsWrapper(int64_t limit) {
  auto inside = std::make_shared<std::atomic<int64_t>>(0);
  return [limit, inside](http::Handler next) -> http::Handler {
    return [limit, inside, next = std::move(next)](
               http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      // Taken first and given back when over: never more than `limit` run.
      if (inside->fetch_add(1, std::memory_order_acq_rel) >= limit) {
        // No Place exists yet, so the count is undone by hand. With a limit of 2 and 2 inside,
        // fetch_add returns 2 and the counter goes from 3 back to 2.
        inside->fetch_sub(1, std::memory_order_acq_rel);
        constexpr int kStatus = 503;
        log::Logger(req.ctx).Error(RequestRecord(
            req,
            fmt::format("concurrent connections over {}, rejected with code {}", limit, kStatus)));
        w.WriteHeader(kStatus);
        co_return;
      }
      Place place(*inside);
      co_await next(req, w);
    };
  };
}

}  // namespace platform::pipeline
