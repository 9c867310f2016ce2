#include "common/result/httpWriter.h"

namespace result {

boost::asio::awaitable<void> HttpResult(platform::http::Request& r,
                                        platform::http::ResponseWriter& w,
                                        const platform::binding::TypeInfo* answer_type,
                                        const void* answer, const platform::Error& err) {
  HttpAnswer a = MakeHttpResult(r.ctx, answer_type, answer, err);
  w.Header().Set("Content-Type", a.content_type);
  if (a.nosniff) w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(a.status);
  platform::Error write_err = co_await w.Write(a.body);
  if (write_err && !platform::http::IsHandlerTimeout(write_err)) LogWriteFailure(write_err);
}

}  // namespace result
