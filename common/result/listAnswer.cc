#include "common/result/listAnswer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/result/httpResult.h"
#include "common/result/httpWriter.h"
#include "common/result/responseBean.h"
#include "platform/log/log.h"
#include "platform/process/memory.h"

namespace result {

namespace {

std::atomic<int> g_streamed{0};

bool TakeSlot() {
  if (g_streamed.fetch_add(1, std::memory_order_acq_rel) < kMaxStreamedAnswers) return true;
  g_streamed.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

// Gives free memory back on a thread of its own, at most once a second: the
// release walks the allocator's free pages, which is no work for a loop
// thread, and light traffic of medium listings ends a "burst" per listing.
void ReleaseMemorySoon() {
  struct Releaser {
    std::mutex mu;
    std::condition_variable cv;
    bool wanted = false;
  };
  static Releaser* const r = [] {
    auto* made = new Releaser();  // never destroyed: its thread runs to the end
    std::thread([made] {
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(made->mu);
          made->cv.wait(lock, [made] { return made->wanted; });
          made->wanted = false;
        }
        platform::process::ReleaseFreeMemory();
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }).detach();
    return made;
  }();
  {
    std::lock_guard<std::mutex> lock(r->mu);
    r->wanted = true;
  }
  r->cv.notify_one();
}

void GiveSlotBack() {
  // The last of a burst: what the burst took is no longer needed.
  if (g_streamed.fetch_sub(1, std::memory_order_acq_rel) == 1) ReleaseMemorySoon();
}

}  // namespace

const platform::Error& ErrTooManyStreamedAnswers() {
  static const platform::Error e = platform::Error::New("too many large answers at once");
  return e;
}

bool IsTooManyStreamedAnswers(const platform::Error& err) {
  // The store passes it back wrapped as the error of its reader.
  for (platform::Error e = err; e; e = e.Cause()) {
    if (e.node() == ErrTooManyStreamedAnswers().node()) return true;
  }
  return false;
}

ListAnswer::ListAnswer(platform::http::Request& r, platform::http::ResponseWriter& w,
                       std::string_view list_key, std::string_view count_key)
    : r_(r), w_(w), count_key_(count_key), json_(held_) {
  held_.reserve(1024);
  BeginEnvelope(json_, Success());
  json_.BeginObject();
  json_.Key(list_key);
  json_.BeginArray();
}

ListAnswer::~ListAnswer() {
  if (has_slot_) GiveSlotBack();
}

boost::asio::awaitable<platform::Error> ListAnswer::SendWhenLarge() {
  if (held_.size() < kHeldAnswerBytes || hold_all_) co_return platform::Error();
  if (!streaming_) {
    if (!TakeSlot()) co_return ErrTooManyStreamedAnswers();
    has_slot_ = true;
    w_.Header().Set("Content-Type", kJsonContentType);
    w_.WriteHeader(200);
    if (!w_.StreamBody()) {
      // Held whole, as any answer is, by a writer that cannot pass it on.
      hold_all_ = true;
      has_slot_ = false;
      GiveSlotBack();
      co_return platform::Error();
    }
    streaming_ = true;
  }
  platform::Error e = co_await w_.Write(held_);
  held_.clear();
  co_return e;
}

boost::asio::awaitable<void> ListAnswer::Finish(int64_t count) {
  json_.EndArray();
  json_.Key(count_key_);
  json_.Int(count);
  json_.EndObject();
  EndEnvelope(json_);
  if (!streaming_) {
    w_.Header().Set("Content-Type", kJsonContentType);
    w_.WriteHeader(200);
    FinishHttpResult(co_await w_.Write(held_));
    co_return;
  }
  if (platform::Error e = co_await w_.Write(held_)) {
    FinishHttpResult(e);
    w_.Abort();
  }
}

boost::asio::awaitable<void> ListAnswer::Fail(const platform::Error& err) {
  held_.clear();
  if (!streaming_) {
    if (IsTooManyStreamedAnswers(err)) {
      w_.WriteHeader(503);
      co_return;
    }
    co_await HttpResult(r_, w_, nullptr, err);
    co_return;
  }
  // The error record HttpResult would write; the envelope cannot follow.
  if (ClassifyError(err).log) platform::log::Logger(r_.ctx).Error(ApiErrRecord(err));
  w_.Abort();
}

}  // namespace result
