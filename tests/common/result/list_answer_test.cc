#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/result/httpResult.h"
#include "common/result/listAnswer.h"
#include "common/result/responseBean.h"
#include "platform/http/testing/async.h"
#include "tests/common/result/records.h"

namespace result {
namespace {

using platform::Error;
using platform::http::testing::RunAsync;
using testing::Act;
using testing::ActList;

// A connection's writer as the answer sees it: every write kept apart, and
// whether the answer asked to stream and was aborted.
class Recorder final : public platform::http::ResponseWriter {
 public:
  explicit Recorder(bool can_stream = true) : can_stream_(can_stream) {}
  platform::http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  boost::asio::awaitable<Error> Write(std::string_view data) override {
    if (status == 0) status = 200;
    writes.emplace_back(data);
    co_return fail_writes ? Error::New("write tcp: broken pipe") : Error();
  }
  bool HeaderWritten() const override { return status != 0; }
  int Status() const override { return status; }
  bool StreamBody() override {
    streamed = can_stream_;
    return can_stream_;
  }
  void Abort() override { aborted = true; }

  std::string Body() const {
    std::string out;
    for (const std::string& w : writes) out += w;
    return out;
  }

  platform::http::Headers headers;
  int status = 0;
  std::vector<std::string> writes;
  bool streamed = false;
  bool aborted = false;
  bool fail_writes = false;

 private:
  bool can_stream_;
};

// `n` actions, some texts needing escapes, each about 400 bytes of JSON.
std::vector<Act> Actions(int n) {
  std::vector<Act> out(n);
  for (int i = 0; i < n; ++i) {
    Act& a = out[i];
    a.Id = "id-" + std::to_string(i);
    a.SubjectId = "s\"" + std::to_string(i);
    a.SubjectName = "名前 <" + std::to_string(i) + ">";
    a.SubjectDescription = std::string(150, 'd');
    a.Ip = "10.0.0." + std::to_string(i % 256);
    a.RequestUrl = "/a?b=c&d=\n";
  }
  return out;
}

// Adds the items in batches of `batch`, then finishes with their count.
int AnswerAll(ListAnswer& answer, const std::vector<Act>& items, size_t batch) {
  return RunAsync([&]() -> boost::asio::awaitable<int> {
    for (size_t i = 0; i < items.size(); i += batch) {
      std::vector<Act> part(items.begin() + i, items.begin() + std::min(items.size(), i + batch));
      if (Error e = co_await answer.Add(part)) {
        co_await answer.Fail(e);
        co_return 1;
      }
    }
    co_await answer.Finish(static_cast<int64_t>(items.size()));
    co_return 0;
  });
}

std::string Expected(const std::vector<Act>& items) {
  ActList list{items, static_cast<int64_t>(items.size())};
  auto bytes = EncodeEnvelope(Success(&list));
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// The same bytes as the whole answer encoded at once, whatever the count and
// batching; a small answer in one write without streaming, a large one
// streamed in pieces of about the held size.
TEST(ListAnswerTest, SameBytesAsTheWholeAnswer) {
  struct Case {
    int count;
    size_t batch;
    bool streamed;
  };
  for (const Case& c : std::vector<Case>{{0, 10, false},
                                         {1, 10, false},
                                         {3, 2, false},
                                         {100, 7, false},
                                         {2000, 256, true},
                                         {2000, 1, true}}) {
    SCOPED_TRACE(std::to_string(c.count) + " in batches of " + std::to_string(c.batch));
    const std::vector<Act> items = Actions(c.count);
    platform::http::Request r;
    Recorder w;
    {
      ListAnswer answer(r, w, "actions", "total");
      ASSERT_EQ(AnswerAll(answer, items, c.batch), 0);
    }
    EXPECT_EQ(w.Body(), Expected(items));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), kJsonContentType);
    EXPECT_EQ(w.streamed, c.streamed);
    EXPECT_FALSE(w.aborted);
    if (!c.streamed) {
      EXPECT_EQ(w.writes.size(), 1u);
    } else {
      EXPECT_GT(w.writes.size(), 2u);
      for (size_t i = 0; i + 1 < w.writes.size(); ++i) {
        EXPECT_GE(w.writes[i].size(), kHeldAnswerBytes);
        EXPECT_LT(w.writes[i].size(), 2 * kHeldAnswerBytes);
      }
    }
  }
}

// Only so many answers stream at once: one more is refused with a bodiless
// 503 before anything of it went out; small answers are never counted, nor
// are answers a writer holds whole; a slot comes back with its answer.
TEST(ListAnswerTest, StreamedAnswersAreBoundedAndTheSurplusRefused) {
  const std::vector<Act> large = Actions(400);
  auto add = [&](ListAnswer& a) {
    return RunAsync([&]() -> boost::asio::awaitable<std::string> {
      Error e = co_await a.Add(large);
      if (e) co_await a.Fail(e);
      co_return e ? e.Text() : "";
    });
  };
  platform::http::Request r;
  // A writer that holds the whole answer takes no slot once it said so.
  Recorder holding(false);
  {
    ListAnswer a(r, holding, "actions", "total");
    EXPECT_EQ(AnswerAll(a, large, 100), 0);
  }
  EXPECT_EQ(holding.Body(), Expected(large));
  EXPECT_EQ(holding.writes.size(), 1u);

  std::vector<std::unique_ptr<Recorder>> writers;
  std::vector<std::unique_ptr<ListAnswer>> running;
  for (int i = 0; i < kMaxStreamedAnswers; ++i) {
    writers.push_back(std::make_unique<Recorder>());
    running.push_back(std::make_unique<ListAnswer>(r, *writers.back(), "actions", "total"));
    EXPECT_EQ(add(*running.back()), "");
    EXPECT_TRUE(writers.back()->streamed);
  }
  Recorder refused;
  {
    ListAnswer one_more(r, refused, "actions", "total");
    EXPECT_TRUE(IsTooManyStreamedAnswers(Error::Wrap(ErrTooManyStreamedAnswers(), "wrapped")));
    EXPECT_EQ(add(one_more), ErrTooManyStreamedAnswers().Text());
  }
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(refused.writes.empty());
  EXPECT_FALSE(refused.streamed);

  // Small answers pass meanwhile.
  Recorder small;
  {
    ListAnswer a(r, small, "actions", "total");
    EXPECT_EQ(AnswerAll(a, Actions(3), 10), 0);
  }
  EXPECT_EQ(small.Body(), Expected(Actions(3)));

  running.pop_back();
  Recorder after;
  ListAnswer again(r, after, "actions", "total");
  EXPECT_EQ(add(again), "");
  EXPECT_TRUE(after.streamed);
}

// A failure before anything went out is answered with the error envelope; a
// failure, or a write that fails, after part went out aborts the answer.
TEST(ListAnswerTest, FailuresBeforeAndAfterTheFirstPiece) {
  const std::string fallback =
      "{\"success\":false,\"code\":500,\"msg\":\"服务器开小差啦，稍后再来试一试\",\"data\":null}";
  platform::http::Request r;
  struct Case {
    int rows_first;  // added before the failure
    bool fail_writes;
    std::string body;  // what the client got in all
    bool aborted;
  };
  const std::vector<Act> large = Actions(400);
  std::string streamed_part;
  {
    Recorder w;
    ListAnswer a(r, w, "actions", "total");
    ASSERT_EQ(RunAsync([&]() -> boost::asio::awaitable<int> {
                co_return (co_await a.Add(large)) ? 1 : 0;
              }),
              0);
    streamed_part = w.Body();
  }
  for (const Case& c : std::vector<Case>{{3, false, fallback, false},
                                         {400, false, streamed_part, true},
                                         {400, true, streamed_part, true}}) {
    SCOPED_TRACE(std::to_string(c.rows_first) + (c.fail_writes ? " failing writes" : ""));
    Recorder w;
    w.fail_writes = c.fail_writes;
    ListAnswer a(r, w, "actions", "total");
    RunAsync([&]() -> boost::asio::awaitable<int> {
      std::vector<Act> first(large.begin(), large.begin() + c.rows_first);
      Error e = co_await a.Add(first);
      co_await a.Fail(e ? e : Error::New("database went away"));
      co_return 0;
    });
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.aborted, c.aborted);
  }
}

}  // namespace
}  // namespace result
