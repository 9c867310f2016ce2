// A success answer whose data is a list and its count,
//   {"success":true,"code":200,"msg":"OK","data":{"<list>":[...],"<count>":n}}
// written as its items arrive instead of held whole: the same bytes that
// HttpResult writes for the same answer, in memory bounded whatever the
// number of items.
//
// An answer that stays within kHeldAnswerBytes goes out as HttpResult sends
// it, with its length. A larger one goes out in chunks as it is made, and
// at most kMaxStreamedAnswers of those run at once in the process: one more
// is refused with the pipeline's 503 (no body) before any of it went out,
// rather than queued. A failure after part of an answer went out ends the
// connection without the end of the answer, so that no client takes a cut
// list for a whole one. When the last streamed answer of a burst ends, the
// allocator's free memory goes back to the system, from a thread of its
// own and at most once a second.
//
// One object per request, used by the request's coroutine only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/jsonWriter.h"
#include "platform/binding/record.h"
#include "platform/core/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/writer.h"

namespace result {

// Answer bytes held before the answer is streamed: the connection's own
// buffer, below which an answer goes out whole with its length.
inline constexpr size_t kHeldAnswerBytes = 64 * 1024;
// Streamed answers that may run at once in the process.
inline constexpr int kMaxStreamedAnswers = 16;

// The refusal of one streamed answer too many; Fail answers it with 503.
const platform::Error& ErrTooManyStreamedAnswers();
// True when `err` or one of its causes is that refusal.
bool IsTooManyStreamedAnswers(const platform::Error& err);

class ListAnswer {
 public:
  ListAnswer(platform::http::Request& r, platform::http::ResponseWriter& w,
             std::string_view list_key, std::string_view count_key);
  ~ListAnswer();
  ListAnswer(const ListAnswer&) = delete;
  ListAnswer& operator=(const ListAnswer&) = delete;

  // Adds the items to the list, and sends what is held once it is past
  // kHeldAnswerBytes. Errors: the encoder's, the connection's,
  // ErrTooManyStreamedAnswers(); after any of them only Fail may follow.
  template <class T>
  boost::asio::awaitable<platform::Error> Add(const std::vector<T>& items) {
    for (const T& item : items) {
      if (platform::Error e = WriteJson(json_, platform::binding::TypeOf<T>(), &item)) {
        co_return e;
      }
    }
    co_return co_await SendWhenLarge();
  }

  // Ends the list with its count and sends the rest of the answer.
  boost::asio::awaitable<void> Finish(int64_t count);
  // Answers `err` as HttpResult does (503 for ErrTooManyStreamedAnswers()),
  // or, once part of the answer went out, records it as HttpResult does and
  // ends the connection.
  boost::asio::awaitable<void> Fail(const platform::Error& err);

 private:
  boost::asio::awaitable<platform::Error> SendWhenLarge();

  platform::http::Request& r_;
  platform::http::ResponseWriter& w_;
  std::string count_key_;
  std::string held_;
  platform::json::Writer json_;
  bool streaming_ = false;  // the head and part of the body went out
  bool hold_all_ = false;   // the writer cannot stream: the answer is held whole
  bool has_slot_ = false;   // counted among the streamed answers
};

}  // namespace result
