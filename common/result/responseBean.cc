#include "common/result/responseBean.h"

#include <utility>

#include "common/result/jsonWriter.h"
#include "platform/json/writer.h"

namespace result {

ResponseBean Success(AnyData data) { return ResponseBean{true, kSuccessCode, kSuccessMsg, data}; }

ResponseBean Error(uint32_t code, std::string msg) {
  return ResponseBean{false, code, std::move(msg), AnyData{}};
}

platform::Error AppendEnvelope(std::string& out, const ResponseBean& bean) {
  // One reservation for the whole envelope, so a long answer is not copied
  // again at every doubling of the text.
  constexpr size_t kEnvelope = 64;  // the four keys, the code and the brackets
  size_t size = out.size() + kEnvelope + bean.Msg.size();
  if (!bean.Data.IsNull()) size += EstimateJson(*bean.Data.type, bean.Data.value);
  out.reserve(size);
  platform::json::Writer w(out);
  BeginEnvelope(w, bean);
  if (bean.Data.IsNull()) {
    w.Null();
  } else if (platform::Error e = WriteJson(w, *bean.Data.type, bean.Data.value)) {
    return e;
  }
  EndEnvelope(w);
  return platform::Error();
}

void BeginEnvelope(platform::json::Writer& w, const ResponseBean& bean) {
  w.BeginObject();
  w.Key("success");
  w.Bool(bean.Success);
  w.Key("code");
  w.Uint(bean.Code);
  w.Key("msg");
  w.String(bean.Msg);
  w.Key("data");
}

void EndEnvelope(platform::json::Writer& w) { w.EndObject(); }

platform::Result<std::string> EncodeEnvelope(const ResponseBean& bean) {
  std::string out;
  out.reserve(128);
  if (platform::Error e = AppendEnvelope(out, bean)) return e;
  return out;
}

}  // namespace result
