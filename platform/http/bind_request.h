// Request binding: fills a request record from one request in four steps,
// each through its own binder, stopping at the first error:
//   1. path parameters (tag "path"),
//   2. query and form values (tag "form"; keys whose first value is empty are
//      left out),
//   3. header fields (tag "header"; one value as text, several as a list),
//   4. the JSON body (tag "json"), read only when Content-Length > 0 and the
//      Content-Type contains "application/json"; at most 8 MiB are read and
//      only the first JSON value counts. Otherwise the JSON fields are bound
//      from an empty object, so required ones fail.
// Each source's object holds only what the record's fields can read (see
// binding::NeedsOf), and is not built at all when no field reads the source;
// the query and form are parsed regardless, since a bad one fails the
// request. A body bound into text fields costs about twice its size at peak;
// members under keys of list, map or record fields are kept whole.
// The error's text is what the client gets in the plain-text 400 answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "platform/binding/record.h"
#include "platform/core/error.h"
#include "platform/http/request.h"

namespace platform::http {

// The most of a JSON body that is read.
inline constexpr size_t kMaxJsonBodyBytes = 8 << 20;

boost::asio::awaitable<Error> BindRequest(Request& req, const binding::RecordInfo& info,
                                          void* record);

template <class T>
boost::asio::awaitable<Error> BindRequest(Request& req, T& record) {
  return BindRequest(req, T::Describe(), &record);
}

// The same binding done at once, without a coroutine, for a request whose
// body it would not read: one without a Content-Type field (so neither a
// form nor a JSON body). Returns nothing, having bound nothing, for any
// other request: await BindRequest for it.
std::optional<Error> BindRequestWithoutBody(Request& req, const binding::RecordInfo& info,
                                            void* record);

template <class T>
std::optional<Error> BindRequestWithoutBody(Request& req, T& record) {
  return BindRequestWithoutBody(req, T::Describe(), &record);
}

}  // namespace platform::http
