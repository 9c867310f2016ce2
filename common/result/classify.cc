#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/constants/errors.h"
#include "common/result/httpResult.h"
#include "platform/json/escape.h"

// The pure half of HttpResult: classification and record texts, no I/O.
namespace result {

namespace {

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  if (i + 1 == bytes.size()) {
    uint32_t n = b(i) << 16;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (i + 2 == bytes.size()) {
    uint32_t n = b(i) << 16 | b(i + 1) << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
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

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads text members into an ErrorDetail by case-insensitive key; false when
// a member meant for the integer Code holds text (a type mismatch).
bool ReadErrorDetail(const std::vector<std::pair<std::string, std::string>>& members,
                     ErrorDetail* out) {
  for (const auto& [key, value] : members) {
    if (EqualFold(key, "Code")) return false;
    if (EqualFold(key, "Detail")) out->Detail = value;
    if (EqualFold(key, "friendly_Message")) out->FriendlyMessage = value;
  }
  return true;
}

}  // namespace

std::string DetailJson(const platform::StatusDetail& detail) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : DetailMembers(detail)) {
    if (!first) out.push_back(',');
    first = false;
    platform::json::AppendQuoted(out, key);
    out.push_back(':');
    platform::json::AppendQuoted(out, value);
  }
  out.push_back('}');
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
