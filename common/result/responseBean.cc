#include "common/result/responseBean.h"

#include <utility>

#include "common/result/jsonWriter.h"
#include "platform/json/escape.h"

namespace result {

ResponseBean Success(AnyData data) { return ResponseBean{true, kSuccessCode, kSuccessMsg, data}; }

ResponseBean Error(uint32_t code, std::string msg) {
  return ResponseBean{false, code, std::move(msg), AnyData{}};
}

platform::Error AppendEnvelope(std::string& out, const ResponseBean& bean) {
  out.append(bean.Success ? "{\"success\":true,\"code\":" : "{\"success\":false,\"code\":");
  out.append(std::to_string(bean.Code));
  out.append(",\"msg\":");
  platform::json::AppendQuoted(out, bean.Msg);
  out.append(",\"data\":");
  if (bean.Data.IsNull()) {
    out.append("null");
  } else if (platform::Error e = AppendJson(out, *bean.Data.type, bean.Data.value)) {
    return e;
  }
  out.push_back('}');
  return platform::Error();
}

platform::Result<std::string> EncodeEnvelope(const ResponseBean& bean) {
  std::string out;
  out.reserve(128);
  if (platform::Error e = AppendEnvelope(out, bean)) return e;
  return out;
}

}  // namespace result
