/*
 * Turns a handler's answer or error into a status, header fields and a body, and sends them
 * through the response writer. HttpResult runs the steps in order: PrepareHttpResult sets the head
 * before the write, and FinishHttpResult takes the error the write gave. The body is passed as a
 * view, so the text behind it has to outlive the awaited write.
 */
#include "common/result/httpWriter.h"

#include <utility>

namespace result {

namespace {

// The success envelope without data, encoded once by the one encoder, so its
// bytes are those of every other envelope.
const std::string& NullSuccessBody() {
  static const std::string* const body = [] {
    auto* text = new std::string();
    // An empty text marks a failed encoding; PrepareHttpResult then takes the general path
    // instead.
    if (platform::Error e = AppendEnvelope(*text, Success())) text->clear();
    return text;
  }();
  return *body;
}

}  // namespace

std::string_view PrepareHttpResult(platform::http::Request& r, platform::http::ResponseWriter& w,
                                   const platform::binding::TypeInfo* answer_type,
                                   const void* answer, const platform::Error& err,
                                   std::string& scratch) {
  if (!err && (answer_type == nullptr || answer == nullptr) && !NullSuccessBody().empty()) {
    w.Header().Set("Content-Type", kJsonContentType);
    w.WriteHeader(200);
    return NullSuccessBody();
  }
  HttpAnswer a = MakeHttpResult(r.ctx, answer_type, answer, err);
  w.Header().Set("Content-Type", std::move(a.content_type));
  if (a.nosniff) w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(a.status);
  scratch = std::move(a.body);
  return scratch;
}

void FinishHttpResult(const platform::Error& write_err) {
  if (write_err && !platform::http::IsHandlerTimeout(write_err)) LogWriteFailure(write_err);
}

boost::asio::awaitable<void> HttpResult(platform::http::Request& r,
                                        platform::http::ResponseWriter& w,
                                        const platform::binding::TypeInfo* answer_type,
                                        const void* answer, const platform::Error& err) {
  // Lives in the coroutine frame, so the view into it stays valid while the write is suspended.
  std::string scratch;
  std::string_view body = PrepareHttpResult(r, w, answer_type, answer, err, scratch);
  FinishHttpResult(co_await w.Write(body));
}

}  // namespace result
