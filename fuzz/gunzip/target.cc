// The gzip body reader hands out exactly what a one-shot inflate of the whole
// input gives, whatever the pieces the body arrives in and the buffers it is
// read into: the same bytes when the stream is sound and within the limit,
// a failure otherwise (after a prefix of those bytes), and never more than
// the limit, however far the input would inflate.
//
// Input: one byte choosing piece and buffer sizes, then the gzip body.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/http/testing/async.h"
#include "platform/pipeline/gunzip.h"

namespace {

using namespace platform;

constexpr size_t kLimit = 64 * 1024;

struct Reference {
  bool ok = false;
  std::string out;  // what inflated before the end or the failure
};

// The whole input at once, member after member, into one buffer one byte
// larger than the limit.
Reference OneShot(const std::string& in) {
  Reference ref;
  std::string out(kLimit + 1, '\0');
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return ref;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    int rc = inflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        ref.ok = true;
        break;
      }
      inflateReset(&zs);
      continue;
    }
    break;  // corrupt, cut short, or the buffer is full
  }
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  if (out.size() > kLimit) ref.ok = false;
  ref.out = std::move(out);
  return ref;
}

// The reader's output in buffers of `chunk` bytes, and whether it failed.
boost::asio::awaitable<std::pair<std::string, bool>> ReadThrough(const std::string& in,
                                                                 std::vector<size_t> pieces,
                                                                 size_t chunk) {
  pipeline::GunzipBody body(std::make_shared<http::StringBody>(in, std::move(pieces)), kLimit);
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    Result<size_t> n = co_await body.Read(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) co_return std::make_pair(out, true);
    if (*n == 0) co_return std::make_pair(out, false);
    FUZZ_CHECK(*n <= chunk, "a read fits its buffer");
    out.append(buf.data(), *n);
    FUZZ_CHECK(out.size() <= kLimit, "never more than the limit");
  }
}

std::pair<std::string, bool> ReadAll(const std::string& in, const std::vector<size_t>& pieces,
                                     size_t chunk) {
  return http::testing::RunAsync([&] { return ReadThrough(in, pieces, chunk); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t shape = data[0];
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  Reference ref = OneShot(in);

  std::vector<size_t> pieces;
  size_t piece = 1 + (shape & 0x0f);
  for (size_t at = 0; at < in.size(); at += piece) pieces.push_back(piece);
  if ((shape & 0x10) == 0) pieces.clear();  // whole reads too
  size_t chunk = (shape & 0x20) ? 1 + (shape >> 6) * 5 : 4096;

  auto [got, failed] = ReadAll(in, pieces, chunk);
  if (ref.ok) {
    FUZZ_CHECK(!failed, "a sound stream within the limit reads to its end");
    FUZZ_CHECK(got == ref.out, "the same bytes as a one-shot inflate");
  } else {
    FUZZ_CHECK(failed, "a corrupt, cut or oversized stream fails");
    FUZZ_CHECK(ref.out.compare(0, got.size(), got) == 0 && got.size() <= ref.out.size(),
               "what came before the failure is a prefix of the one-shot output");
  }
  return 0;
}
