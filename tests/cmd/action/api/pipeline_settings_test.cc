/*
 * Builds configurations in memory and checks the settings that PipelineSettings derives from them,
 * without starting a server. The first test takes the rules that combine several fields: mode,
 * shedding switch and CPU threshold decide on the shedder, and the name of the statistics falls
 * back to host and port. The second turns on one switch at a time to catch crossed wiring, then
 * fills a fresh configuration and reads the wrappers' parameters back.
 */
#include "cmd/action/api/pipeline_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http/bind_request.h"

namespace api {
namespace {

TEST(PipelineSettingsTest, SheddingAndStatisticsFromTheConfiguration) {
  struct Row {
    const char* name;
    std::string service_name, mode;
    bool shedding_switch, metrics_switch;
    int64_t cpu_threshold;
    // want_never_drop is compared only when want_shedding is true, so its value in the rows
    // without a shedder plays no part.
    bool want_shedding, want_never_drop, want_latency;
    std::string want_stats_name;
  };
  for (const Row& row : std::vector<Row>{
           {"defaults", "action-api", "pro", true, true, 900, true, false, true, "action-api"},
           {"threshold 0 switches shedding off", "a", "pro", true, true, 0, false, false, true,
            "a"},
           {"switch off", "a", "pro", false, true, 900, false, false, true, "a"},
           {"dev never drops", "a", "dev", true, true, 900, true, true, true, "a"},
           {"test never drops", "a", "test", true, true, 900, true, true, true, "a"},
           {"rt never drops", "a", "rt", true, true, 900, true, true, true, "a"},
           {"pre never drops", "a", "pre", true, true, 900, true, true, true, "a"},
           {"Metrics switch off", "", "pro", true, false, 500, true, false, false,
            "127.0.0.1:8888"},
       }) {
    SCOPED_TRACE(row.name);
    config::Config c;
    c.Rest.Service.Name = row.service_name;
    c.Rest.Service.Mode = row.mode;
    c.Rest.Host = "127.0.0.1";
    c.Rest.Port = 8888;
    c.Rest.CpuThreshold = row.cpu_threshold;
    c.Rest.Middlewares.Shedding = row.shedding_switch;
    c.Rest.Middlewares.Metrics = row.metrics_switch;
    platform::pipeline::Settings s = PipelineSettings(c);
    // An ASSERT, because the block below dereferences the pointer: a missing shedder has to end
    // the test here.
    ASSERT_EQ(s.shedding.shedding != nullptr, row.want_shedding);
    if (row.want_shedding) {
      EXPECT_EQ(s.shedding.shedding->never_drop(), row.want_never_drop);
      EXPECT_EQ(s.shedding.shedding->cpu_threshold(), row.cpu_threshold);
    }
    ASSERT_NE(s.latency_stats.collector, nullptr);
    EXPECT_EQ(s.middlewares.Metrics, row.want_latency);
    EXPECT_EQ(s.latency_stats.collector->name(), row.want_stats_name);
  }
}

// Each configuration switch reaches its own wrapper's switch and no other, and
// the wrappers' parameters come from their own fields.
TEST(PipelineSettingsTest, SwitchesAndParametersFromTheConfiguration) {
  using Conf = config::MiddlewaresConf;
  using Mine = platform::pipeline::Middlewares;
  // Pointers to members let one loop set and read the switches by row. A switch without a row here
  // goes unchecked.
  struct Row {
    const char* name;
    bool Conf::*conf;
    bool Mine::*mine;
  };
  const std::vector<Row> rows{
      {"Trace", &Conf::Trace, &Mine::Trace},
      {"Log", &Conf::Log, &Mine::Log},
      {"Prometheus", &Conf::Prometheus, &Mine::Prometheus},
      {"MaxConns", &Conf::MaxConns, &Mine::MaxConns},
      {"Breaker", &Conf::Breaker, &Mine::Breaker},
      {"Shedding", &Conf::Shedding, &Mine::Shedding},
      {"Timeout", &Conf::Timeout, &Mine::Timeout},
      {"Recover", &Conf::Recover, &Mine::Recover},
      {"Metrics", &Conf::Metrics, &Mine::Metrics},
      {"MaxBytes", &Conf::MaxBytes, &Mine::MaxBytes},
      {"Gunzip", &Conf::Gunzip, &Mine::Gunzip},
  };
  for (const Row& on : rows) {
    SCOPED_TRACE(on.name);
    config::Config c;
    // Clears the defaults first, so that a switch that is on by default cannot pass for the one
    // set on the next line.
    for (const Row& r : rows) c.Rest.Middlewares.*r.conf = false;
    c.Rest.Middlewares.*on.conf = true;
    platform::pipeline::Settings s = PipelineSettings(c);
    // Rows compare by address: in each round one of the eleven is expected true and the other ten
    // false.
    for (const Row& r : rows) EXPECT_EQ(s.middlewares.*r.mine, &r == &on) << r.name;
  }

  config::Config c;
  c.Rest.Service.Name = "svc";
  c.Rest.TraceIgnorePaths = {"/healthz"};
  c.Rest.Verbose = true;
  c.Rest.MaxConns = 7;
  c.Rest.Timeout = 1500;
  c.Rest.MaxBytes = 4096;
  c.Rest.Service.Log.Encoding = "json";
  platform::pipeline::Settings s = PipelineSettings(c);
  EXPECT_EQ(s.trace.service_name, "svc");
  EXPECT_EQ(s.trace.ignore_paths, std::vector<std::string>{"/healthz"});
  EXPECT_TRUE(s.access_log.verbose);
  EXPECT_FALSE(s.access_log.colour) << "no colours outside the plain encoding";
  EXPECT_EQ(s.max_conns.limit, 7);
  EXPECT_EQ(s.timeout.timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(s.max_bytes.max_bytes, 4096);
  // The gunzip limit is the HTTP layer's constant and does not follow the 4096 given for MaxBytes.
  EXPECT_EQ(s.gunzip.max_bytes, platform::http::kMaxJsonBodyBytes);
}

}  // namespace
}  // namespace api
