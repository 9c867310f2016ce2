/*
 * Checks that a registry is ready exactly when none of its probes is unready, first from a table
 * of marks and then by flipping two probes back and forth. Probes come from AddProbe and are
 * marked through the returned handle, while readiness is read from the registry. The last test
 * uses the process-wide registry, whose state outlives the test, unlike the local ones before it.
 */
#include "platform/process/health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::process {
namespace {

TEST(HealthRegistryTest, ReadyWhenEveryProbeIsReady) {
  struct Row {
    std::string name;
    std::vector<bool> marks;  // one probe per entry: marked ready or left not ready
    bool ready;
  };
  const std::vector<Row> rows = {
      {"no probe", {}, true},
      {"one ready", {true}, true},
      {"one not ready", {false}, false},
      {"all ready", {true, true, true}, true},
      {"last not ready", {true, true, false}, false},
      {"first not ready", {false, true}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HealthRegistry registry;
    std::vector<ProbeState> expected;
    for (size_t i = 0; i < row.marks.size(); ++i) {
      auto probe = registry.AddProbe("p" + std::to_string(i));
      // A probe is unready from the moment it is added, so one that is never marked holds the
      // whole registry back.
      EXPECT_FALSE(probe->IsReady());
      if (row.marks[i]) probe->MarkReady();
      expected.push_back({"p" + std::to_string(i), row.marks[i]});
    }
    EXPECT_EQ(registry.IsReady(), row.ready);
    EXPECT_EQ(registry.Probes(), expected);
  }
}

TEST(HealthRegistryTest, MarkingFlipsReadiness) {
  HealthRegistry registry;
  auto a = registry.AddProbe("a");
  auto b = registry.AddProbe("b");
  struct Step {
    bool a_ready, b_ready, ready;
  };
  const std::vector<Step> steps = {
      {true, false, false}, {true, true, true},    {false, true, false},
      {true, true, true},   {false, false, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].a_ready ? a->MarkReady() : a->MarkNotReady();
    steps[i].b_ready ? b->MarkReady() : b->MarkNotReady();
    EXPECT_EQ(registry.IsReady(), steps[i].ready);
  }
}

TEST(HealthRegistryTest, RestProbeName) {
  struct Row {
    std::string host;
    // Needs 64 bits: 4294985395 is 2^32 + 18099 and would come out as 18099 if cut to 32.
    int64_t port;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"0.0.0.0", 8888, "rest-0.0.0.0:8888"},
      {"0.0.0.0", 4294985395, "rest-0.0.0.0:4294985395"},  // as configured, never cut
      {"127.0.0.1", 80, "rest-127.0.0.1:80"},
      {"", 0, "rest-:0"},
      {"::1", 443, "rest-::1:443"},
  };
  for (const Row& row : rows) EXPECT_EQ(RestProbeName(row.host, row.port), row.want);
}

TEST(HealthRegistryTest, ProcessWideRegistryIsOne) {
  EXPECT_EQ(&Health(), &Health());
  auto probe = Health().AddProbe(RestProbeName("0.0.0.0", 8888));
  EXPECT_FALSE(Health().IsReady());
  probe->MarkReady();
  // Holds only while every other probe in the shared registry is ready, so a test that leaves one
  // unready there breaks this line.
  EXPECT_TRUE(Health().IsReady());
}

}  // namespace
}  // namespace platform::process
