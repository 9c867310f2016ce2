// The request reader over raw bytes, as a connection feeds it: the same
// outcome whether the bytes come whole or in pieces; an accepted head has
// one framing, a length in the signed range, and the Host and
// Transfer-Encoding fields that framing needs; and what is accepted, written
// out again, reads back the same.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "platform/core/text.h"
#include "platform/http/request_parser.h"

namespace {

namespace bhttp = boost::beast::http;
using platform::http::BodyFraming;
using platform::http::HeadRefusal;
using platform::http::RequestParser;

enum class Stage { kHeadIncomplete, kHeadRefused, kBodyIncomplete, kBodyFailed, kDone };

struct Outcome {
  Stage stage = Stage::kHeadIncomplete;
  boost::system::error_code ec;
  HeadRefusal refusal = HeadRefusal::kNone;
  std::string method, target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // the head's, before any trailer
  BodyFraming framing = BodyFraming::kNone;
  int64_t length = -1;
  std::string body;
  size_t used = 0;  // bytes the parser took

  bool operator==(const Outcome&) const = default;
};

// Feeds `pieces` one after the other, as reads from a connection would
// arrive, keeping what the parser has not taken for the next call.
Outcome Read(const std::vector<std::string_view>& pieces, size_t total) {
  RequestParser p(platform::http::kMaxHeaderBytes);
  std::string body(total, '\0');  // a body is never longer than the input
  Outcome o;
  std::string pending;
  bool head_done = false;
  for (std::string_view piece : pieces) {
    pending.append(piece);
    for (;;) {
      if (head_done) p.SetBuffer(std::span<char>(body).subspan(o.body.size()));
      boost::system::error_code ec;
      size_t n = p.put(boost::asio::buffer(pending), ec);
      pending.erase(0, n);
      o.used += n;
      if (head_done) o.body.append(body.data() + o.body.size(), p.got());
      if (ec == bhttp::error::need_more) break;
      FUZZ_CHECK(ec != bhttp::error::need_buffer, "a body outgrew its input");
      if (ec) {
        o.ec = ec;
        o.refusal = p.refusal();
        o.stage = head_done ? Stage::kBodyFailed : Stage::kHeadRefused;
        return o;
      }
      if (!head_done && p.is_header_done()) {
        head_done = true;
        o.method = p.method;
        o.target = p.target;
        o.version = p.version;
        o.fields = p.headers.fields();
        o.framing = p.framing();
        o.length = p.body_length();
        o.stage = Stage::kBodyIncomplete;
      }
      if (p.is_done()) {
        o.stage = Stage::kDone;
        return o;
      }
      if (n == 0) break;  // the parser wants more than there is
    }
  }
  return o;
}

int Count(const Outcome& o, std::string_view name) {
  int n = 0;
  for (const auto& f : o.fields) n += platform::EqualFold(f.first, name) ? 1 : 0;
  return n;
}

std::string Serialise(const Outcome& o) {
  std::string out = o.method + " " + o.target + (o.version == 10 ? " HTTP/1.0" : " HTTP/1.1");
  out += "\r\n";
  for (const auto& [name, value] : o.fields) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (o.framing == BodyFraming::kChunked) {
    static const char* kHex = "0123456789abcdef";
    std::string size;
    for (size_t n = o.body.size(); n > 0; n /= 16) size.insert(size.begin(), kHex[n % 16]);
    if (!o.body.empty()) out += size + "\r\n" + o.body + "\r\n";
    out += "0\r\n\r\n";
  } else {
    out += o.body;
  }
  return out;
}

// Two reads of the same bytes agree when they end the same way. The one
// leeway: the request line is checked as soon as a read brings it, but the
// fields only once the head is complete, so a head that never completes may
// be refused by one read and still awaited by another; never accepted.
bool Agree(const Outcome& a, const Outcome& b) {
  if (a == b) return true;
  auto open_or_refused = [](const Outcome& o) {
    return o.stage == Stage::kHeadIncomplete || o.stage == Stage::kHeadRefused;
  };
  return open_or_refused(a) && open_or_refused(b) &&
         (a.stage == Stage::kHeadIncomplete || b.stage == Stage::kHeadIncomplete);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Outcome whole = Read({input}, size);

  // Split where a read might end: in the middle, at a point taken from the
  // input itself, before the last byte; short inputs also byte by byte.
  uint32_t h = 2166136261u;
  for (unsigned char c : input) h = (h ^ c) * 16777619u;
  for (size_t at : {size / 2, size > 0 ? h % size : 0, size > 0 ? size - 1 : 0}) {
    Outcome split = Read({input.substr(0, at), input.substr(at)}, size);
    FUZZ_CHECK(Agree(split, whole), "a split read differs from a whole one");
  }
  if (size <= 512) {
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < size; ++i) bytes.push_back(input.substr(i, 1));
    FUZZ_CHECK(Agree(Read(bytes, size), whole), "a byte-by-byte read differs from a whole one");
  }

  if (whole.stage == Stage::kHeadRefused) {
    FUZZ_CHECK(whole.ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category(),
               "a refusal the server would not answer with 400");
    return 0;
  }
  if (whole.stage == Stage::kHeadIncomplete) return 0;

  // An accepted head.
  FUZZ_CHECK(whole.version == 10 || whole.version == 11, "a version beside 1.0 and 1.1");
  FUZZ_CHECK(Count(whole, "Host") <= 1, "more than one Host");
  FUZZ_CHECK(whole.version == 10 || Count(whole, "Host") == 1, "HTTP/1.1 without Host");
  int te = Count(whole, "Transfer-Encoding");
  int cl = Count(whole, "Content-Length");
  switch (whole.framing) {
    case BodyFraming::kChunked:
      FUZZ_CHECK(whole.version == 11 && te == 1 && cl == 0, "chunked beside another framing");
      FUZZ_CHECK(whole.length == -1, "chunked with a length");
      break;
    case BodyFraming::kLength:
      FUZZ_CHECK(te == 0 && cl >= 1, "a length beside a transfer coding");
      FUZZ_CHECK(whole.length >= 0, "a negative length");
      FUZZ_CHECK(
          whole.stage != Stage::kDone || whole.body.size() == static_cast<size_t>(whole.length),
          "a body of another length than announced");
      break;
    case BodyFraming::kNone:
      FUZZ_CHECK(te == 0 && cl == 0, "framing fields without a body");
      FUZZ_CHECK(whole.stage == Stage::kDone && whole.body.empty(), "a body without framing");
      break;
  }
  for (const auto& f : whole.fields) {
    if (platform::EqualFold(f.first, "Transfer-Encoding")) {
      FUZZ_CHECK(platform::EqualFold(f.second, "chunked"), "a transfer coding beside chunked");
    }
  }

  // Written out again, an accepted request reads back the same. A body cut
  // short is written as far as it came.
  if (whole.stage == Stage::kBodyFailed) return 0;
  Outcome expected = whole;
  expected.stage = Stage::kDone;
  expected.used = 0;
  if (expected.framing == BodyFraming::kLength) {
    // The length field says how much to read: keep what came.
    if (whole.stage != Stage::kDone) return 0;
  }
  std::string again = Serialise(expected);
  Outcome reread = Read({again}, again.size());
  FUZZ_CHECK(reread.used == again.size(), "a request written out again is not read whole");
  reread.used = 0;
  FUZZ_CHECK(reread == expected, "a request written out again reads back different");
  return 0;
}
