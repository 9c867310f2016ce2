// ResponseBean: the JSON envelope of every answer an endpoint produces, and
// its byte-exact encoding:
//   {"success":true,"code":200,"msg":"OK","data":{...}}
// Members in this order, no blanks, no trailing line feed; an absent answer is
// written as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/binding/record.h"
#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/json/writer.h"

namespace result {

inline constexpr char kSuccessMsg[] = "OK";
inline constexpr uint32_t kSuccessCode = 200;
// The answer for failures that are neither the service's own Error nor a
// remote status; the same text as the message of code 500.
inline constexpr char kFallbackMsg[] = "服务器开小差啦，稍后再来试一试";

// A borrowed answer and its description; null when `value` is null. The
// answer must outlive the encoding of the envelope that refers to it.
struct AnyData {
  const platform::binding::TypeInfo* type = nullptr;
  const void* value = nullptr;

  bool IsNull() const { return type == nullptr || value == nullptr; }
  template <class T>
  static AnyData Of(const T* v) {
    return AnyData{&platform::binding::TypeOf<T>(), v};
  }
};

struct ResponseBean {
  bool Success = false;
  uint32_t Code = 0;
  std::string Msg;
  AnyData Data;
};

// The success envelope: true, 200, "OK" and the answer (null when absent).
ResponseBean Success(AnyData data = {});
template <class T>
ResponseBean Success(const T* data) {
  return Success(AnyData::Of(data));
}
inline ResponseBean Success(std::nullptr_t) { return Success(AnyData{}); }

// The failure envelope: false, the code, the message, no data.
ResponseBean Error(uint32_t code, std::string msg);

// Appends the envelope's JSON. Fails only when the answer cannot be encoded
// (see jsonWriter.h); `out` then holds a partial text.
platform::Error AppendEnvelope(std::string& out, const ResponseBean& bean);
// The envelope around a data value that the caller writes itself (an answer
// written as it is made): BeginEnvelope writes up to the "data" key (the
// bean's own data is not written), EndEnvelope closes the envelope.
void BeginEnvelope(platform::json::Writer& w, const ResponseBean& bean);
void EndEnvelope(platform::json::Writer& w);
platform::Result<std::string> EncodeEnvelope(const ResponseBean& bean);

}  // namespace result
