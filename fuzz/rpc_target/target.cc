// Target strings come from the configuration file: the scheme split, the
// direct list split and the host:port split must read back to the text they
// came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/discovery/source.h"

using platform::discovery::ParseTarget;
using platform::discovery::SplitDirect;
using platform::discovery::SplitHostPort;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto t = ParseTarget(text);
  if (t.has_scheme) {
    FUZZ_CHECK(Lower(text) == Lower(t.scheme + ":" + t.rest), "scheme and rest rebuild the target");
    if (t.rest.starts_with("//")) {
      std::string rebuilt = "//" + t.authority;
      if (t.rest.size() > rebuilt.size()) rebuilt += "/" + t.endpoint;
      FUZZ_CHECK(rebuilt == t.rest, "authority and endpoint rebuild the rest");
      FUZZ_CHECK(t.authority.find('/') == std::string::npos, "authority holds no slash");
    }
  } else {
    FUZZ_CHECK(t.endpoint == text, "a target without scheme is its own endpoint");
  }

  // Direct pieces: non-empty, no comma, and together every byte of the
  // trimmed text that is not a comma, in order.
  std::string_view trimmed = text;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string without_commas;
  for (char c : trimmed) {
    if (c != ',') without_commas += c;
  }
  std::string joined;
  for (const auto& piece : SplitDirect(text)) {
    FUZZ_CHECK(!piece.empty(), "no empty piece");
    FUZZ_CHECK(piece.find(',') == std::string::npos, "no comma inside a piece");
    joined += piece;
  }
  FUZZ_CHECK(joined == without_commas, "pieces keep every other byte in order");

  // host:port: an accepted address is written back and read again the same.
  auto hp = SplitHostPort(text, "443");
  if (hp.ok()) {
    FUZZ_CHECK(!hp->host.empty(), "a host");
    int port = 0;
    for (char c : hp->port) {
      FUZZ_CHECK(c >= '0' && c <= '9', "a decimal port");
      port = port * 10 + (c - '0');
    }
    FUZZ_CHECK(port >= 1 && port <= 65535 && hp->port.size() <= 5, "a port in range");
    if (hp->host.find(':') == std::string::npos && hp->host.find('[') == std::string::npos &&
        hp->host.find(']') == std::string::npos) {
      auto again = SplitHostPort(hp->host + ":" + hp->port, "1");
      FUZZ_CHECK(again.ok() && again->host == hp->host && again->port == hp->port,
                 "host:port reads back");
    } else if (hp->host.find(']') == std::string::npos) {
      auto again = SplitHostPort("[" + hp->host + "]:" + hp->port, "1");
      FUZZ_CHECK(again.ok() && again->host == hp->host && again->port == hp->port,
                 "[host]:port reads back");
    }
  }
  return 0;
}
