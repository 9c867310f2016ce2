// A form reads the same however its body arrives: whole, a byte at a time or
// in pieces cut at points taken from the input, the values and the error are
// equal. The multipart parser, given a memory limit taken from the input,
// keeps within it and counts the same whatever the pieces.
//
// Input: the Content-Type line, the query line, then the body.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/http/form.h"
#include "platform/http/testing/async.h"

namespace {

using namespace platform;
using namespace platform::http;

std::string_view Line(std::string_view& in) {
  size_t eol = in.find('\n');
  std::string_view line = in.substr(0, eol);
  in = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
  return line;
}

// Piece sizes from 1 to 16 that cover `size` bytes, drawn from `seed`.
std::vector<size_t> Pieces(size_t size, uint64_t seed) {
  std::vector<size_t> out;
  for (size_t covered = 0; covered < size;) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    out.push_back(1 + seed % 16);
    covered += out.back();
  }
  return out;
}

bool Same(const Result<Values>& a, const Result<Values>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error().Text() == b.error().Text();
}

Result<Values> Read(std::string_view content_type, std::string_view query, std::string_view body,
                    std::vector<size_t> pieces) {
  Request req;
  req.method = "POST";
  req.raw_query = std::string(query);
  if (!content_type.empty()) req.headers.Set("Content-Type", std::string(content_type));
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_shared<StringBody>(std::string(body), std::move(pieces));
  return testing::RunAsync(
      [&]() -> boost::asio::awaitable<Result<Values>> { co_return co_await ReadForm(req); });
}

struct Parsed {
  Result<Values> values;
  size_t kept;
};

Parsed Parse(std::string_view body, const std::string& boundary, size_t max_memory,
             const std::vector<size_t>& pieces) {
  MultipartParser p(boundary, max_memory);
  Error e;
  size_t at = 0;
  for (size_t n : pieces) {
    if (e || at >= body.size()) break;
    e = p.Feed(body.substr(at, n));
    at += n;
  }
  return Parsed{e ? Result<Values>(e) : p.Finish(), p.kept()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  uint64_t seed = 14695981039346656037ull;  // FNV-1a of the input
  for (unsigned char c : in) seed = (seed ^ c) * 1099511628211ull;
  seed |= 1;

  std::string_view content_type = Line(in);
  std::string_view query = Line(in);
  std::string_view body = in;

  const Result<Values> whole = Read(content_type, query, body, {});
  FUZZ_CHECK(Same(whole, Read(content_type, query, body, std::vector<size_t>(body.size(), 1))),
             "a form read a byte at a time differs from the form read whole");
  FUZZ_CHECK(Same(whole, Read(content_type, query, body, Pieces(body.size(), seed))),
             "a form read in pieces differs from the form read whole");

  std::string boundary = "B";
  if (Result<MediaType> mt = ParseMediaType(content_type); mt.ok()) {
    if (auto it = mt->params.find("boundary"); it != mt->params.end()) boundary = it->second;
  }
  const size_t max_memory = seed % (body.size() + 1);
  const Parsed one = Parse(body, boundary, max_memory, {body.size()});
  const Parsed cut = Parse(body, boundary, max_memory, Pieces(body.size(), seed));
  FUZZ_CHECK(Same(one.values, cut.values), "multipart fields depend on the pieces");
  if (one.values.ok()) {
    FUZZ_CHECK(one.kept == cut.kept, "multipart memory count depends on the pieces");
    FUZZ_CHECK(one.kept <= max_memory, "multipart kept more than its limit");
    size_t held = 0;
    size_t count = 0;
    for (const auto& [k, vs] : one.values->map()) {
      for (const auto& v : vs) held += k.size() + v.size();
      count += vs.size();
    }
    FUZZ_CHECK(held <= one.kept, "multipart holds bytes it did not count");
    FUZZ_CHECK(count <= kMaxMultipartParts, "multipart holds more fields than parts allowed");
  }
  return 0;
}
