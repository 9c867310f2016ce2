// The watch stream of the Kubernetes API is cut into lines by LineReader.
// Input: byte 0 sets the line limit (1..64), byte 1 the chunk sizes; the
// rest is the stream. Properties: the lines are exactly the stream's pieces
// between "\n" (and the unfinished rest is held), whatever the chunking; an
// error comes exactly at the first piece over the limit; nothing held ever
// exceeds the limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/kube/endpoints.h"

namespace {

struct Outcome {
  std::vector<std::string> lines;
  bool failed = false;
  std::string pending;
  bool operator==(const Outcome&) const = default;
};

Outcome Feed(std::string_view stream, size_t max_line, size_t chunk) {
  Outcome out;
  platform::kube::LineReader reader(max_line);
  while (!stream.empty()) {
    std::string_view piece = stream.substr(0, chunk);
    stream.remove_prefix(piece.size());
    platform::Error err = reader.Feed(piece, [&](std::string_view line) {
      FUZZ_CHECK(line.size() <= max_line, "a line within the limit");
      FUZZ_CHECK(line.find('\n') == std::string_view::npos, "no line feed inside a line");
      out.lines.emplace_back(line);
      return platform::Error();
    });
    FUZZ_CHECK(reader.pending().size() <= max_line, "what is held stays within the limit");
    if (err) {
      out.failed = true;
      FUZZ_CHECK(reader.failed(), "a failed reader says so");
      break;
    }
  }
  out.pending = std::string(reader.pending());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t max_line = data[0] % 64 + 1;
  const size_t chunk = data[1] % 17 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The expected outcome, straight from the definition.
  Outcome want;
  std::string_view rest = stream;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (piece.size() > max_line) {
      want.failed = true;
      break;
    }
    if (nl == std::string_view::npos) {
      want.pending = std::string(piece);
      break;
    }
    want.lines.emplace_back(piece);
    rest.remove_prefix(nl + 1);
  }

  Outcome whole = Feed(stream, max_line, stream.size() + 1);
  Outcome chunked = Feed(stream, max_line, chunk);
  FUZZ_CHECK(whole == want, "lines are the stream's pieces between line feeds");
  FUZZ_CHECK(chunked == want, "chunking does not change the lines");
  if (!want.failed) {
    std::string joined;
    for (const auto& l : chunked.lines) joined += l + "\n";
    joined += chunked.pending;
    FUZZ_CHECK(joined == stream, "lines and the held rest rebuild the stream");
  }
  return 0;
}
