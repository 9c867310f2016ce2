// HttpResult: turns one handler's outcome (an answer, an error, or neither)
// into the answer the client receives. Every outcome becomes a JSON envelope
// with status 200; the only other answer is a plain-text 500 when the envelope
// cannot be encoded.
//
// Shaped as a pure core (MakeHttpResult builds the HttpAnswer and logs the
// error record) plus a thin sink in the HTTP layer that writes the answer and
// reports write failures through LogWriteFailure / LogShortWrite.
// Thread-safe: nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result/responseBean.h"
#include "platform/binding/record.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace result {

inline constexpr char kJsonContentType[] = "application/json; charset=utf-8";
inline constexpr char kTextContentType[] = "text/plain; charset=utf-8";

// What to send: status, Content-Type and the whole body. `nosniff` asks for
// the header X-Content-Type-Options: nosniff (plain-text error answers).
struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  bool nosniff = false;
};

// The code and message an error is answered with.
struct ErrorAnswer {
  uint32_t code = 0;
  std::string msg;
  // False when a remote status detail could not be read: answered at once,
  // without the error record.
  bool log = true;
};

// The record of a gRPC status detail, read case-insensitively from the
// detail's JSON form.
struct ErrorDetail {
  int32_t Code = 0;
  std::string Detail;
  std::string FriendlyMessage;
};

// Classifies an error by its innermost cause:
//   the service's own constants::Error  -> its code (as uint32) and message;
//   a remote status (bare, or carried by a node with text of its own, whose
//   whole text then is the message) -> the status code when it has a row in
//   the code table, else 500; the message, or, with details, the friendly
//   message read from the first detail (always empty in practice);
//   anything else -> 500 and kFallbackMsg.
ErrorAnswer ClassifyError(const platform::Error& err);

// The JSON object written for a status detail: {"type_url":..,"value":base64},
// each member left out when empty.
std::string DetailJson(const platform::StatusDetail& detail);

// The content of the error record: "【API-ERR】 : " + the error's text + " ".
std::string ApiErrRecord(const platform::Error& err);

// Encodes `bean` as the answer with the given status. An encoding failure
// gives a plain-text 500 whose body is the encoder's message and a line feed,
// and logs "marshal json failed, error: %w" (not bound to a request).
HttpAnswer WriteJson(int status, const ResponseBean& bean);

// The whole of HttpResult: without `err`, the success envelope around the
// answer (null when `answer` is null); with `err`, the failure envelope of
// ClassifyError and, unless told otherwise, one error record ApiErrRecord(err)
// bound to `ctx` (so it carries the request's trace and span).
HttpAnswer MakeHttpResult(const platform::Context& ctx,
                          const platform::binding::TypeInfo* answer_type, const void* answer,
                          const platform::Error& err);

template <class T>
HttpAnswer MakeHttpResult(const platform::Context& ctx, const T* answer,
                          const platform::Error& err) {
  return MakeHttpResult(ctx, &platform::binding::TypeOf<T>(), answer, err);
}
inline HttpAnswer MakeHttpResult(const platform::Context& ctx, std::nullptr_t,
                                 const platform::Error& err) {
  return MakeHttpResult(ctx, nullptr, nullptr, err);
}

// Records for the HTTP sink, not bound to a request:
// sending the body failed: "write response failed, error: %w". The sink does
// not call it when the failure is the handler's time-out.
void LogWriteFailure(const platform::Error& err);
// fewer bytes were sent than encoded: "actual bytes: %d, written bytes: %d".
void LogShortWrite(size_t encoded, size_t written);

// The texts of those records and of the encoding failure record.
std::string WriteFailureRecord(const platform::Error& err);
std::string ShortWriteRecord(size_t encoded, size_t written);
std::string MarshalFailureRecord(const platform::Error& err);

}  // namespace result
