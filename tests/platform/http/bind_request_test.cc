// Request binding against hostile requests: the memory a JSON body costs, the
// work that many distinct keys cost, and what survives of repeated keys.
#include "platform/http/bind_request.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/binding/record.h"
#include "platform/json/value.h"
#include "tests/support/memory.h"

namespace platform::http {
namespace {

using binding::Embedded;
using binding::Field;
using binding::RecordInfo;

// Shaped like the service's own requests: text fields read from the body,
// one of them through an untagged embedded record.
struct BodyCore {
  std::string Id;
  std::string Data;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"BodyCore",
                                 {Field<&BodyCore::Id>("Id", {{"json", "id"}}),
                                  Field<&BodyCore::Data>("Data", {{"json", "data,optional"}})}};
    return info;
  }
};

struct BodyRequest {
  BodyCore Core;
  std::string Ip;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"BodyRequest",
                                 {Embedded<&BodyRequest::Core>("Core"),
                                  Field<&BodyRequest::Ip>("Ip", {{"json", "ip,optional"}})}};
    return info;
  }
};

// Reads every header and every form key: an inherited lookup makes the
// binder's reads open-ended, so nothing can be left out of the objects.
struct ReadsAll {
  std::vector<std::string> Multi;
  std::string Q;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "ReadsAll",
        {Field<&ReadsAll::Multi>("Multi", {{"header", "x-multi,optional,inherit"}}),
         Field<&ReadsAll::Q>("Q", {{"form", "q,optional,inherit"}})}};
    return info;
  }
};

template <class T>
Error RunBind(Request& req, T& record) {
  boost::asio::io_context io;
  Error out = Error::New("not run");
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await BindRequest(req, record); },
      boost::asio::detached);
  io.run();
  return out;
}

Request JsonPost(std::string body) {
  Request req;
  req.method = "POST";
  req.path = req.clean_path = "/add";
  req.headers.Add("Content-Type", "application/json");
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_shared<StringBody>(std::move(body));
  return req;
}

TEST(BindRequestTest, BodiesTheOldReaderRefused) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string body;
    std::string want_id;
  };
  const std::vector<Row> rows = {
      {R"({"id":"\ud800"})", fffd},
      {R"({"id":"a\udc00"})", "a" + fffd},
      {R"({"id":"x","extra":1e400})", "x"},
      {R"({"extra":[-1E+99999,{"n":123456789012345678901234567890e999}],"id":"y"})", "y"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    Request req = JsonPost(r.body);
    BodyRequest rec;
    EXPECT_EQ(RunBind(req, rec).Text(), "");
    EXPECT_EQ(rec.Core.Id, r.want_id);
  }
}

// ---- memory ------------------------------------------------------------------

using testsupport::StatusKiB;

constexpr size_t kBodyBytes = kMaxJsonBodyBytes;
// Allocator bookkeeping, the coroutine frame, the error texts: independent of
// the body's size.
constexpr int64_t kAllowanceKiB = 2048;

// Binds `body` and checks that the peak resident memory rose by at most four
// times the body's size plus the fixed allowance. Each test runs in its own
// process, so the peak starts from this test alone.
void ExpectBoundedPeak(std::string body, const std::string& want_error) {
  ASSERT_EQ(body.size(), kBodyBytes);
  Request req = JsonPost(std::move(body));
  BodyRequest rec;
  if (testsupport::kAddressSanitizer)
    GTEST_SKIP() << "the address sanitizer keeps freed blocks resident";
  if (!testsupport::ResetPeakMemory()) GTEST_SKIP() << "no /proc/self/clear_refs";
  int64_t before = StatusKiB("VmRSS");
  ASSERT_GT(before, 0);
  Error err = RunBind(req, rec);
  int64_t peak = StatusKiB("VmHWM");
  EXPECT_EQ(err.Text(), want_error);
  int64_t rise = peak - before;
  testing::Test::RecordProperty("peak_rise_kib", std::to_string(rise));
  EXPECT_LE(rise, static_cast<int64_t>(4 * kBodyBytes / 1024) + kAllowanceKiB)
      << "rise " << rise << " KiB for a body of " << kBodyBytes / 1024 << " KiB";
}

// `head` + repeated `unit` + `tail`, padded with blanks to the body size.
std::string Fill(const std::string& head, const std::string& unit, const std::string& tail) {
  std::string s = head;
  size_t room = kBodyBytes - head.size() - tail.size();
  while (s.size() + unit.size() <= head.size() + room) s += unit;
  s += tail;
  s.append(kBodyBytes - s.size(), ' ');
  return s;
}

TEST(BindRequestMemoryTest, IgnoredMemberFullOfTinyValues) {
  std::string body = Fill(R"({"id":"a","junk":[0)", ",0", "]}");
  ExpectBoundedPeak(std::move(body), "");
}

TEST(BindRequestMemoryTest, ObjectOfManyIgnoredMembers) {
  std::string body = R"({"id":"a")";
  for (int i = 0; body.size() < kBodyBytes - 32; ++i) body += ",\"k" + std::to_string(i) + "\":0";
  body += "}";
  body.append(kBodyBytes - body.size(), ' ');
  ExpectBoundedPeak(std::move(body), "");
}

TEST(BindRequestMemoryTest, BoundTextFieldHoldingAHugeArray) {
  std::string body = Fill(R"({"data":[[0)", "],[0", R"(]],"id":"a"})");
  ExpectBoundedPeak(std::move(body), R"(type mismatch for field "data")");
}

TEST(BindRequestMemoryTest, HugeStringInABoundField) {
  std::string body = Fill(R"({"id":"a","data":")", "x", R"("})");
  ExpectBoundedPeak(std::move(body), "");
}

TEST(BindRequestMemoryTest, HugeStringsUnderOneKeyTwice) {
  std::string half = Fill(R"({"id":")", "y", "");
  half.resize(kBodyBytes / 2 - 2);
  std::string body = half + R"(",)";
  body += R"("id":")" + std::string(kBodyBytes - body.size() - 8, 'z') + R"("})";
  body.append(kBodyBytes - body.size(), ' ');
  ExpectBoundedPeak(std::move(body), "");
}

// ---- keys --------------------------------------------------------------------

// The records of the service read nothing from headers or the query: however
// many names a request carries, no object of them is built.
TEST(BindRequestKeysTest, SourcesNoFieldReadsAreNotBuilt) {
  Request req = JsonPost(R"({"id":"a"})");
  std::string query;
  for (int i = 0; i < 100000; ++i) {
    req.headers.Add("X-H" + std::to_string(i), "");
    query += (i ? "&q" : "q") + std::to_string(i) + "=v";
  }
  req.raw_query = query;
  BodyRequest rec;
  uint64_t before = json::KeyComparisons();
  EXPECT_EQ(RunBind(req, rec).Text(), "");
  EXPECT_LT(json::KeyComparisons() - before, 100u);
  EXPECT_EQ(rec.Core.Id, "a");

  // A bad query still fails the request.
  Request bad = JsonPost(R"({"id":"a"})");
  bad.raw_query = "a=%zz";
  EXPECT_NE(RunBind(bad, rec).Text(), "");
}

// The work per distinct header name or query key is the same for 100,000 of
// them as for 1,000 (counted as key comparisons: a search of the names seen so
// far for each new one fails here).
TEST(BindRequestKeysTest, WorkPerKeyDoesNotGrowWithTheKeyCount) {
  auto per_key = [](int n) {
    Request req;
    req.method = "GET";
    std::string query;
    for (int i = 0; i < n; ++i) {
      req.headers.Add("X-H" + std::to_string(i), "");
      query += (i ? "&q" : "q") + std::to_string(i) + "=v";
    }
    req.raw_query = query;
    ReadsAll rec;
    uint64_t before = json::KeyComparisons();
    EXPECT_EQ(RunBind(req, rec).Text(), "");
    return static_cast<double>(json::KeyComparisons() - before) / n;
  };
  double small = per_key(1000);
  double large = per_key(100000);
  EXPECT_LE(large, 2 * small + 1) << small << " vs " << large;
}

// Repeated header names become one list in the order sent, at the place of
// the first; a repeated query key gives its first value.
TEST(BindRequestKeysTest, RepeatedNames) {
  Request req;
  req.method = "GET";
  for (int i = 0; i < 20; ++i) req.headers.Add("X-Filler" + std::to_string(i), "f");
  req.headers.Add("x-multi", "one");
  req.headers.Add("X-Other", "o");
  req.headers.Add("X-MULTI", "two");
  req.headers.Add("X-Multi", "three");
  req.raw_query = "q=first&q=second";
  ReadsAll rec;
  EXPECT_EQ(RunBind(req, rec).Text(), "");
  EXPECT_EQ(rec.Multi, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(rec.Q, "first");
}

}  // namespace
}  // namespace platform::http
