#include <fmt/format.h>
#include <openssl/evp.h>

#include <utility>
#include <vector>

#include "common/constants/errors.h"
#include "common/result/httpResult.h"
#include "platform/core/text.h"
#include "platform/json/writer.h"

// The pure half of HttpResult: classification and record texts, no I/O.
namespace result {

namespace {

// Standard alphabet, padded.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // Inputs past INT_MAX cannot be passed in one call; a detail is far smaller.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The members of a detail's JSON form, all of them texts.
std::vector<std::pair<std::string, std::string>> DetailMembers(
    const platform::StatusDetail& detail) {
  std::vector<std::pair<std::string, std::string>> members;
  if (!detail.type_url.empty()) members.emplace_back("type_url", detail.type_url);
  if (!detail.value.empty()) members.emplace_back("value", Base64(detail.value));
  return members;
}

// Reads text members into an ErrorDetail by case-insensitive key; false when
// a member meant for the integer Code holds text (a type mismatch).
bool ReadErrorDetail(const std::vector<std::pair<std::string, std::string>>& members,
                     ErrorDetail* out) {
  for (const auto& [key, value] : members) {
    if (platform::EqualFold(key, "Code")) return false;
    if (platform::EqualFold(key, "Detail")) out->Detail = value;
    if (platform::EqualFold(key, "friendly_Message")) out->FriendlyMessage = value;
  }
  return true;
}

}  // namespace

std::string DetailJson(const platform::StatusDetail& detail) {
  std::string out;
  platform::json::Writer w(out);
  w.BeginObject();
  for (const auto& [key, value] : DetailMembers(detail)) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
  return out;
}

ErrorAnswer ClassifyError(const platform::Error& err) {
  const platform::Error cause = err.Innermost();
  if (!cause) return ErrorAnswer{500, kFallbackMsg, true};
  if (const auto* own = cause.As<constants::Error>()) {
    return ErrorAnswer{static_cast<uint32_t>(own->GetErrCode().value()), own->GetErrMsg(), true};
  }
  if (const platform::RemoteStatus* status = cause.Status()) {
    std::string msg = cause.IsBareStatus() ? status->message : cause.Text();
    if (!status->details.empty()) {
      ErrorDetail detail;
      if (!ReadErrorDetail(DetailMembers(status->details.front()), &detail)) {
        return ErrorAnswer{500, std::move(msg), false};
      }
      msg = std::move(detail.FriendlyMessage);
    }
    const uint32_t code =
        constants::IsCodeErr(status->code) ? static_cast<uint32_t>(status->code) : 500;
    return ErrorAnswer{code, std::move(msg), true};
  }
  return ErrorAnswer{500, kFallbackMsg, true};
}

std::string ApiErrRecord(const platform::Error& err) { return "【API-ERR】 : " + err.Text() + " "; }

std::string WriteFailureRecord(const platform::Error& err) {
  return "write response failed, error: " + err.Text();
}

std::string ShortWriteRecord(size_t encoded, size_t written) {
  return fmt::format("actual bytes: {}, written bytes: {}", encoded, written);
}

std::string MarshalFailureRecord(const platform::Error& err) {
  return "marshal json failed, error: " + err.Text();
}

}  // namespace result
