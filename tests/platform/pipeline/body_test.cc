// The body size limit and gzip bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/http/testing/async.h"
#include "platform/pipeline/body_limit.h"
#include "platform/pipeline/gunzip.h"
#include "tests/platform/pipeline/wrapper_server.h"
#include "tests/support/console_capture.h"
#include "tests/support/memory.h"
#include "tests/support/process.h"

namespace platform::pipeline {
namespace {

using http::testing::RawConn;
using http::testing::RunningServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// gzip of `text` as one member (level 6), with `name` in the header when set.
std::string Gzip(const std::string& text, const char* name = nullptr) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header head{};
  if (name != nullptr) {
    head.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    deflateSetHeader(&zs, &head);
  }
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// gzip of `count` zero bytes, made a piece at a time: a small body that
// inflates far.
std::string ZeroBomb(size_t count) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[64 * 1024];
  for (size_t left = count; left > 0 || zs.avail_in > 0;) {
    size_t piece = std::min(left, zeros.size());
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(piece);
    left -= piece;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&zs);
  return out;
}

// Reads a whole body through GunzipBody in pieces of `chunk` bytes: the
// text read, and the error that ended it ("" at a clean end).
std::pair<std::string, std::string> GunzipAll(const std::string& raw, size_t limit, size_t chunk,
                                              std::vector<size_t> pieces = {}) {
  return http::testing::RunAsync([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    GunzipBody body(std::make_shared<http::StringBody>(raw, pieces), limit);
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
      Result<size_t> n = co_await body.Read(std::span<char>(buf.data(), buf.size()));
      if (!n.ok()) co_return std::make_pair(out, n.error().Text());
      if (*n == 0) co_return std::make_pair(out, std::string());
      EXPECT_LE(*n, chunk);
      out.append(buf.data(), *n);
    }
  });
}

TEST(GunzipBodyTest, Streams) {
  std::string text = "{\"a\":\"" + std::string(100000, 'x') + "\"}";
  std::string good = Gzip(text, "file.json");
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 1;  // in the trailer's CRC-32
  struct Row {
    std::string name, raw;
    size_t limit;
    std::string want_text, want_err;
  };
  for (const Row& row : std::vector<Row>{
           {"one member with a name", good, 1 << 20, text, ""},
           {"two members", Gzip("ab") + Gzip("cd"), 100, "abcd", ""},
           {"empty content", Gzip(""), 100, "", ""},
           {"exactly the limit", Gzip("abcd"), 4, "abcd", ""},
           {"one above the limit", Gzip("abcde"), 4, "", kBodyTooLarge},
           {"not gzip", "hello, world", 100, "", "gzip: invalid header"},
           {"empty body", "", 100, "", "unexpected EOF"},
           {"header cut short", good.substr(0, 5), 1 << 20, "", "unexpected EOF"},
           {"data cut short", good.substr(0, good.size() / 2), 1 << 20, "*", "unexpected EOF"},
           {"trailer cut short", good.substr(0, good.size() - 3), 1 << 20, "*", "unexpected EOF"},
           {"bad checksum", bad_crc, 1 << 20, "*", "gzip: incorrect data check"},
           {"garbage after a member", Gzip("ab") + "zz", 100, "ab", "gzip: invalid header"},
       }) {
    SCOPED_TRACE(row.name);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{16384}}) {
      for (std::vector<size_t> pieces : {std::vector<size_t>{}, std::vector<size_t>(64, 3)}) {
        auto [got, err] = GunzipAll(row.raw, row.limit, chunk, pieces);
        EXPECT_EQ(err, row.want_err) << chunk;
        if (row.want_text == "*") {
          EXPECT_EQ(text.compare(0, got.size(), got), 0) << "a prefix of the content";
        } else if (row.want_err.empty() || row.want_text != "") {
          EXPECT_EQ(got, row.want_text) << chunk;
        }
      }
    }
  }
}

// A bomb is refused once it passes the limit, and reading it costs the
// reader's fixed buffers, not what it inflates to.
TEST(GunzipBodyTest, BombIsRefusedInBoundedMemory) {
  std::string bomb = ZeroBomb(size_t{256} << 20);
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  constexpr size_t kLimit = 8 << 20;
  bool peak_known = !testsupport::kAddressSanitizer && testsupport::ResetPeakMemory();
  int64_t before = testsupport::StatusKiB("VmHWM");
  auto [err, total] =
      http::testing::RunAsync([&]() -> asio::awaitable<std::pair<std::string, size_t>> {
        GunzipBody body(std::make_shared<http::StringBody>(bomb), kLimit);
        char buf[16 * 1024];
        size_t total = 0;
        for (;;) {
          Result<size_t> n = co_await body.Read(std::span<char>(buf, sizeof buf));
          if (!n.ok()) co_return std::make_pair(n.error().Text(), total);
          if (*n == 0) co_return std::make_pair(std::string(), total);
          total += *n;
        }
      });
  EXPECT_EQ(err, kBodyTooLarge);
  EXPECT_LE(total, kLimit);
  EXPECT_GE(total, kLimit - 16 * 1024);
  if (peak_known) {
    int64_t grew = testsupport::StatusKiB("VmHWM") - before;
    EXPECT_LT(grew, 2048) << "KiB of peak growth while inflating a bomb";
  }
}

http::Handler Echo() {
  return [](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    Result<std::string> body = co_await http::ReadAll(*r.body, 64 << 20);
    std::string out = "len=" + std::to_string(r.content_length) + " ";
    out += body.ok() ? "body=" + *body : "error=" + body.error().Text();
    (void)co_await w.Write(out);
  };
}

std::string Post(const std::string& body, const std::string& extra, bool declared_length = true) {
  if (!declared_length) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return "POST /echo HTTP/1.1\r\nHost: x\r\n" + extra + "Transfer-Encoding: chunked\r\n\r\n" +
           size + body + "\r\n0\r\n\r\n";
  }
  return "POST /echo HTTP/1.1\r\nHost: x\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(BodyWrappersTest, LimitAndGzipThroughTheServer) {
  testsupport::ConsoleCapture log;
  auto outcomes = std::make_shared<testing::Outcomes>();
  Settings settings = testing::AllOff();
  settings.middlewares.MaxBytes = true;
  settings.middlewares.Gunzip = true;
  settings.max_bytes.max_bytes = 64;
  settings.gunzip.max_bytes = 1000;
  RunningServer srv(testing::MakeWrappedServer(settings, {{"POST", "/echo", Echo()}}, outcomes));
  ASSERT_FALSE(srv.Start());
  std::string json = "{\"subject\":\"" + std::string(200, 's') + "\"}";
  std::string gz = Gzip(json);
  ASSERT_LE(gz.size(), 64u);
  std::string gz_len = std::to_string(gz.size());
  struct Row {
    std::string name, request;
    int status;
    std::string body;
  };
  for (const Row& row : std::vector<Row>{
           {"at the limit", Post(std::string(64, 'a'), ""), 200,
            "len=64 body=" + std::string(64, 'a')},
           {"one above the limit", Post(std::string(65, 'a'), ""), 413, ""},
           {"no declared length", Post(std::string(100, 'a'), "", false), 200,
            "len=-1 body=" + std::string(100, 'a')},
           {"gzip", Post(gz, "Content-Encoding: gzip\r\n"), 200, "len=" + gz_len + " body=" + json},
           {"gzip among others", Post(gz, "Content-Encoding: br, x-gzip\r\n"), 200,
            "len=" + gz_len + " body=" + json},
           {"gzip chunked", Post(gz, "Content-Encoding: gzip\r\n", false), 200,
            "len=-1 body=" + json},
           {"not gzip", Post("{\"a\":1}", "Content-Encoding: gzip\r\n"), 400, ""},
           {"empty gzip body", Post("", "Content-Encoding: gzip\r\n"), 400, ""},
           {"gzip cut short", Post(gz.substr(0, gz.size() - 4), "Content-Encoding: gzip\r\n"), 200,
            "len=" + std::to_string(gz.size() - 4) + " error=unexpected EOF"},
           {"bomb", Post(ZeroBomb(5000), "Content-Encoding: gzip\r\n"), 200,
            "*error=http: request body too large"},
           {"other encoding untouched", Post("abc", "Content-Encoding: deflate\r\n"), 200,
            "len=3 body=abc"},
       }) {
    SCOPED_TRACE(row.name);
    auto r = testing::Send(srv.port(), row.request);
    EXPECT_EQ(r.status, row.status);
    if (row.body.starts_with("*")) {
      EXPECT_THAT(r.body, HasSubstr(row.body.substr(1)));
    } else {
      EXPECT_EQ(r.body, row.body);
    }
  }
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return log.Text().find("(/echo - 127.0.0.1:") != std::string::npos &&
               log.Text().find(
                   ") request entity too large, limit is 64, but got 65, rejected "
                   "with code 413\"") != std::string::npos;
      },
      10s))
      << log.Text();
}

}  // namespace
}  // namespace platform::pipeline
