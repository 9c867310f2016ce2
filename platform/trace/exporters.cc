// What the network exporters share: the checks of their settings.
#include "platform/trace/exporters.h"

#include <algorithm>

#include "platform/http/client.h"

namespace platform::trace {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What gRPC takes in an ASCII metadata key.
bool IsGrpcKeyChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
}

// gRPC sends ASCII metadata values as they are: printable bytes and blanks.
bool IsGrpcValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> CheckHeaders(
    const std::map<std::string, std::string>& headers, bool grpc) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    if (!http::ValidHeader(name, "")) {
      // Only names that are tokens are safe to quote back whole.
      return Error::New("OTLP header name is not a token (" + std::to_string(name.size()) +
                        " bytes)");
    }
    std::string key = name;
    if (grpc) {
      std::transform(key.begin(), key.end(), key.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
      if (!std::all_of(key.begin(), key.end(), IsGrpcKeyChar)) {
        return Error::New("OTLP header " + name + ": the name cannot be gRPC metadata");
      }
      if (key.rfind("grpc-", 0) == 0) {
        return Error::New("OTLP header " + name + ": names starting grpc- are gRPC's own");
      }
    }
    if (!http::ValidHeader(name, value) || (grpc && !IsGrpcValue(value))) {
      return Error::New("OTLP header " + name + ": the value has characters a header cannot carry");
    }
    out.emplace_back(std::move(key), value);
  }
  return out;
}

Result<std::string> OtlpGrpcTarget(std::string_view endpoint) {
  // "host:port" reads as the authority of a URL; the URL parser checks both.
  bool bare = endpoint.find("://") == std::string_view::npos;
  if (bare && endpoint.find_first_of("/?#") != std::string_view::npos) {
    return Error::New("otlpgrpc exporter: the endpoint is neither host:port nor a URL");
  }
  auto url = http::ParseAbsoluteUrl(bare ? "http://" + std::string(endpoint) : endpoint);
  if (!url.ok()) {
    return Error::Wrap(url.error(),
                       "otlpgrpc exporter: the endpoint is neither host:port nor a "
                       "URL: " +
                           url.error().Text());
  }
  if (url->port.empty()) return Error::New("otlpgrpc exporter: the endpoint needs host:port");
  bool v6 = url->host.find(':') != std::string::npos;
  return (v6 ? "[" + url->host + "]" : url->host) + ":" + url->port;
}

}  // namespace platform::trace
