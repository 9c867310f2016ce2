// Request binding against many keys and large bodies: the cost per key must
// not grow with the number of keys, and a body's cost must be linear in it.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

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
