// The OTLP settings come from the configuration file. Input: a first byte
// that picks HTTP or gRPC headers, then the endpoint, a header name and a
// header value on lines of their own.
//
// An endpoint taken as a gRPC target is "host:port" that reads back as
// itself. Headers that are taken are what the HTTP client sends (and, for
// gRPC, lower-case metadata keys with printable values); a header that is
// refused is named, never its value quoted.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/http/client.h"
#include "platform/trace/exporters.h"

using namespace platform::trace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool grpc = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto line = [&rest] {
    size_t nl = rest.find('\n');
    std::string_view out = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return std::string(out);
  };
  const std::string endpoint = line();
  const std::string name = line();
  // The marker makes the value text that no message of ours holds.
  const std::string value = std::string(rest) + "#v#";

  auto target = OtlpGrpcTarget(endpoint);
  if (target.ok()) {
    auto url = platform::http::ParseAbsoluteUrl("http://" + *target);
    FUZZ_CHECK(url.ok() && !url->port.empty() && url->target == "/", "the target is host:port");
    auto again = OtlpGrpcTarget(*target);
    FUZZ_CHECK(again.ok() && *again == *target, "the target reads back as itself");
  } else {
    FUZZ_CHECK(target.error().Text().rfind("otlpgrpc exporter: ", 0) == 0, "refusal is named");
  }

  auto headers = CheckHeaders({{name, value}}, grpc);
  if (headers.ok()) {
    FUZZ_CHECK(headers->size() == 1, "one header in, one out");
    const auto& [key, val] = headers->front();
    FUZZ_CHECK(val == value, "the value is kept as it is");
    FUZZ_CHECK(platform::http::ValidHeader(key, val), "the client would send it");
    if (grpc) {
      FUZZ_CHECK(
          key.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz-_.") == std::string::npos,
          "a gRPC key");
      for (char c : val) FUZZ_CHECK(c >= 0x20 && c <= 0x7e, "a printable gRPC value");
    }
  } else {
    std::string text = headers.error().Text();
    FUZZ_CHECK(text.find(value) == std::string::npos || name.find(value) != std::string::npos,
               "a refusal never quotes the value");
  }
  return 0;
}
