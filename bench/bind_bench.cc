// Request binding: the cost of one typical request record (the thirteen-field
// add body), and against many keys and large bodies, where the cost per key
// must not grow with the number of keys and a body's cost must be linear in it.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "cmd/action/api/internal/types/types.h"
#include "platform/binding/bind.h"
#include "platform/binding/record.h"
#include "platform/http/bind_request.h"
#include "platform/json/reader.h"

namespace {

using platform::binding::Field;
using platform::binding::RecordInfo;
using platform::http::Request;

// Reads only the body, like the service's own requests.
struct BodyOnly {
  std::string Id;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"BodyOnly", {Field<&BodyOnly::Id>("Id", {{"json", "id"}})}};
    return info;
  }
};

// Reads every header and form key (an inherited lookup has no bound).
struct ReadsAll {
  std::string H;
  std::string Q;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"ReadsAll",
                                 {Field<&ReadsAll::H>("H", {{"header", "x-h,optional,inherit"}}),
                                  Field<&ReadsAll::Q>("Q", {{"form", "q,optional,inherit"}})}};
    return info;
  }
};

// ---- one typical record -------------------------------------------------------

// The add body as clients send it: every one of the thirteen keys.
const std::string& AddBody() {
  static const std::string body =
      R"({"id":"6f1c2a9e-0b7d-4c1e-9a51-3f0d2b8c7e41","subjectId":"u-1024",)"
      R"("subjectName":"alice","subjectDescription":"operator on duty",)"
      R"("subjectType":"user","subjectAction":"login","objectId":"console",)"
      R"("objectName":"admin console","objectDescription":"the web console",)"
      R"("ip":"203.0.113.7","requestUrl":"/api/v1/login",)"
      R"("executeDate":"2026-12-15 07:30:00","data":"{\"agent\":\"cli\"}"})";
  return body;
}

// The body already decoded: the binding walk alone.
void BM_BindAddDecoded(benchmark::State& state) {
  auto root = platform::json::Parse(AddBody());
  if (!root.ok()) state.SkipWithError("body does not parse");
  for (auto _ : state) {
    types::AddActionRequest req;
    platform::Error e = platform::binding::Bind(platform::binding::Binder::kJsonBody, *root, req);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_BindAddDecoded)->Threads(1)->Threads(2);

// From the JSON text: the pruned read of the body, then the walk.
void BM_BindAddJson(benchmark::State& state) {
  const std::string& body = AddBody();
  const auto& info = types::AddActionRequest::Describe();
  for (auto _ : state) {
    types::AddActionRequest req;
    auto root = platform::binding::DecodeJsonBody(body, info);
    platform::Error e =
        root.ok() ? platform::binding::Bind(platform::binding::Binder::kJsonBody, *root, info, &req)
                  : root.error();
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_BindAddJson)->Threads(1)->Threads(2);

// The pruned read of the body alone, for the share of the JSON reader.
void BM_ReadAddJson(benchmark::State& state) {
  const std::string& body = AddBody();
  const auto& info = types::AddActionRequest::Describe();
  for (auto _ : state) benchmark::DoNotOptimize(platform::binding::DecodeJsonBody(body, info));
}
BENCHMARK(BM_ReadAddJson)->Threads(1)->Threads(2);

// The whole request binding of an add request: path, query, headers (none
// read) and the body, through the coroutine on a reused event loop.
void BM_BindAddRequest(benchmark::State& state) {
  const std::string& body = AddBody();
  boost::asio::io_context io;
  for (auto _ : state) {
    Request req;
    req.method = "POST";
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("User-Agent", "bench");
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_shared<platform::http::StringBody>(body);
    types::AddActionRequest record;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          platform::Error e = co_await platform::http::BindRequest(req, record);
          benchmark::DoNotOptimize(e);
        },
        boost::asio::detached);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_BindAddRequest)->Threads(1)->Threads(2);

// ---- many keys and large bodies -------------------------------------------------

template <class T>
void Bind(Request& req) {
  boost::asio::io_context io;
  T record;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        platform::Error e = co_await platform::http::BindRequest(req, record);
        benchmark::DoNotOptimize(e);
      },
      boost::asio::detached);
  io.run();
}

Request ManyKeys(int64_t n) {
  Request req;
  req.method = "GET";
  for (int64_t i = 0; i < n; ++i) {
    req.headers.Add("X-H" + std::to_string(i), "");
    req.raw_query += (i ? "&q" : "q") + std::to_string(i) + "=v";
  }
  return req;
}

// Distinct header names and query keys, n of each; items are keys.
template <class T>
void BM_DistinctKeys(benchmark::State& state) {
  Request req = ManyKeys(state.range(0));
  for (auto _ : state) Bind<T>(req);
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK_TEMPLATE(BM_DistinctKeys, BodyOnly)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_DistinctKeys, ReadsAll)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// A JSON body of n tiny values in a member no field reads, read whole and
// through the pruned read of the body binder.
std::string TinyValues(int64_t bytes) {
  std::string s = R"({"id":"a","junk":[0)";
  while (static_cast<int64_t>(s.size()) < bytes - 2) s += ",0";
  return s + "]}";
}

void BM_ParseWhole(benchmark::State& state) {
  std::string body = TinyValues(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(platform::json::Parse(body));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseWhole)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_BindBodyPruned(benchmark::State& state) {
  std::string body = TinyValues(state.range(0));
  for (auto _ : state) {
    Request req;
    req.method = "POST";
    req.headers.Add("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_shared<platform::http::StringBody>(body);
    Bind<BodyOnly>(req);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BindBodyPruned)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
