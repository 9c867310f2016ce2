// HttpResult as handlers call it: builds the answer with MakeHttpResult and
// writes it to the response writer. A failed write is logged, except when it
// is the request time-out, whose answer the time-out wrapper has already sent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result/httpResult.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace result {

boost::asio::awaitable<void> HttpResult(platform::http::Request& r,
                                        platform::http::ResponseWriter& w,
                                        const platform::binding::TypeInfo* answer_type,
                                        const void* answer, const platform::Error& err);

// HttpResult in its two plain steps, for a caller that awaits the write
// itself (one coroutine frame fewer per request):
//   std::string_view body = PrepareHttpResult(r, w, type, answer, err, scratch);
//   FinishHttpResult(co_await w.Write(body));
// PrepareHttpResult sets the status and header fields on `w` and returns the
// body, held in `scratch` or, for the success envelope without data (the
// same bytes every time), in a text made once. FinishHttpResult logs a failed
// write as HttpResult does.
std::string_view PrepareHttpResult(platform::http::Request& r, platform::http::ResponseWriter& w,
                                   const platform::binding::TypeInfo* answer_type,
                                   const void* answer, const platform::Error& err,
                                   std::string& scratch);
void FinishHttpResult(const platform::Error& write_err);

template <class T>
boost::asio::awaitable<void> HttpResult(platform::http::Request& r,
                                        platform::http::ResponseWriter& w, const T* answer,
                                        const platform::Error& err) {
  return HttpResult(r, w, &platform::binding::TypeOf<T>(), answer, err);
}

inline boost::asio::awaitable<void> HttpResult(platform::http::Request& r,
                                               platform::http::ResponseWriter& w, std::nullptr_t,
                                               const platform::Error& err) {
  return HttpResult(r, w, nullptr, nullptr, err);
}

}  // namespace result
