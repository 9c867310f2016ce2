#include "cmd/action/api/pipeline_settings.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(PipelineSettingsTest, SheddingAndStatisticsFromTheConfiguration) {
  struct Row {
    const char* name;
    std::string service_name, mode;
    bool shedding_switch, metrics_switch;
    int64_t cpu_threshold;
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

}  // namespace
}  // namespace api
