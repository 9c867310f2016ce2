// Collector addresses come from the configuration file: a URL that parses
// must read back to the same pieces, and its pieces must be safe to put in
// a request line and a Host header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/http/client.h"

using platform::http::FormatUrl;
using platform::http::ParseAbsoluteUrl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = ParseAbsoluteUrl(text);
  if (!url.ok()) {
    FUZZ_CHECK(url.error().Text().rfind("invalid URL: ", 0) == 0, "refusals name no input");
    return 0;
  }
  FUZZ_CHECK(!url->scheme.empty() && !url->host.empty(), "scheme and host are present");
  FUZZ_CHECK(!url->target.empty() && url->target.front() == '/', "the target is rooted");
  for (const std::string* piece : {&url->scheme, &url->host, &url->port, &url->target}) {
    for (char c : *piece) {
      const auto u = static_cast<unsigned char>(c);
      FUZZ_CHECK(u > 0x20 && u != 0x7f, "no space or control byte in any piece");
    }
  }
  FUZZ_CHECK(url->host.find_first_of("@/?#") == std::string::npos, "the host is one name");
  if (!url->port.empty()) {
    FUZZ_CHECK(
        url->port.size() <= 5 && url->port.find_first_not_of("0123456789") == std::string::npos,
        "the port is digits");
    FUZZ_CHECK(std::stoul(url->port) >= 1 && std::stoul(url->port) <= 65535, "the port fits");
  }
  auto again = ParseAbsoluteUrl(FormatUrl(*url));
  FUZZ_CHECK(again.ok(), "the formatted URL parses");
  FUZZ_CHECK(again->scheme == url->scheme && again->host == url->host && again->port == url->port &&
                 again->target == url->target,
             "the formatted URL gives the same pieces");
  return 0;
}
