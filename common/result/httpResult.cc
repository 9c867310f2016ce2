/*
 * Builds the answer for a handler's outcome: MakeHttpResult chooses the envelope and WriteJson
 * encodes it, while the two log functions record what goes wrong when the answer is sent.
 */
#include "common/result/httpResult.h"

#include <utility>

#include "platform/log/log.h"

namespace result {

HttpAnswer WriteJson(int status, const ResponseBean& bean) {
  HttpAnswer answer;
  if (platform::Error e = AppendEnvelope(answer.body, bean)) {
    platform::log::Err(MarshalFailureRecord(e));
    // A fresh answer is returned, so anything already appended to the body is dropped.
    return HttpAnswer{500, kTextContentType, e.Text() + "\n", true};
  }
  answer.status = status;
  answer.content_type = kJsonContentType;
  return answer;
}

// An error wins: when `err` is set, `answer` is ignored even if non-null.
HttpAnswer MakeHttpResult(const platform::Context& ctx,
                          const platform::binding::TypeInfo* answer_type, const void* answer,
                          const platform::Error& err) {
  if (!err) return WriteJson(200, Success(AnyData{answer_type, answer}));
  ErrorAnswer a = ClassifyError(err);
  if (a.log) platform::log::Logger(ctx).Error(ApiErrRecord(err));
  return WriteJson(200, Error(a.code, std::move(a.msg)));
}

void LogWriteFailure(const platform::Error& err) { platform::log::Err(WriteFailureRecord(err)); }

void LogShortWrite(size_t encoded, size_t written) {
  platform::log::Err(ShortWriteRecord(encoded, written));
}

}  // namespace result
