/*
 * Checks how CPU quotas are parsed from cgroup v1 and v2 text, looked up in a directory tree and
 * turned into a thread count. The table tests run their rows in a loop under a trace naming the
 * input, and the parsing and lookup tests share one comparison that tells an error, no quota and a
 * quota apart. The lookup test builds its own tree and passes the cgroup lines as a string, so its
 * results don't depend on the machine's cgroups. The last test reads the live process, so it
 * checks bounds instead of fixed figures.
 */
#include "platform/process/cgroup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace platform::process {
namespace {

namespace fs = std::filesystem;

// What a parse or read should give: an error, no quota, or a quota.
struct Want {
  // When set, quota is not looked at.
  bool error = false;
  // In processors, as quota over period; empty means a successful answer of no limit.
  std::optional<double> quota;
};
constexpr Want kError{true, std::nullopt};
constexpr Want kNone{false, std::nullopt};
constexpr Want Quota(double q) { return Want{false, q}; }

void ExpectResult(const Result<CpuQuota>& got, const Want& want) {
  if (want.error) {
    EXPECT_FALSE(got.ok());
    return;
  }
  // The value is read below, so a failed result must stop here. The assertion returns from this
  // function only, and the caller's loop goes on to its next row.
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->has_value(), want.quota.has_value());
  if (want.quota) {
    // The first star unwraps the Result, the second the optional; the checks above ensure both
    // hold something.
    EXPECT_DOUBLE_EQ(**got, *want.quota);
  }
}

TEST(CgroupTest, ParseCpuMax) {
  struct Row {
    std::string text;
    Want want;
  };
  // Quota over period: 150000 / 100000 gives 1.5. The period may be left out only after "max", yet
  // "max x" still fails, so a period that is present must be valid.
  const std::vector<Row> rows = {
      {"max 100000\n", kNone},
      {"max", kNone},
      {"150000 100000\n", Quota(1.5)},
      {"200000 100000", Quota(2)},
      {"50000 100000\n", Quota(0.5)},
      {"  300000   100000  \n", Quota(3)},
      {"", kError},
      {"abc 100000", kError},
      {"100000", kError},
      {"0 100000", kError},
      {"-5 100000", kError},
      {"100000 0", kError},
      {"100000 x", kError},
      {"max x", kError},
      {"1.5 1", kError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("cpu.max: \"" + row.text + "\"");
    ExpectResult(ParseCpuMax(row.text), row.want);
  }
}

TEST(CgroupTest, ParseCfsQuota) {
  struct Row {
    std::string quota;
    std::string period;
    Want want;
  };
  // Only -1 means unlimited, and it needs no period; -2 is an error. A real quota needs a positive
  // whole period in plain digits, so "1e5" fails.
  const std::vector<Row> rows = {
      {"-1\n", "100000\n", kNone},
      {"-1", "", kNone},
      {"200000\n", "100000\n", Quota(2)},
      {"150000", "100000", Quota(1.5)},
      {"25000", "100000", Quota(0.25)},
      {"", "100000", kError},
      {"0", "100000", kError},
      {"-2", "100000", kError},
      {"lots", "100000", kError},
      {"100000", "0", kError},
      {"100000", "", kError},
      {"100000", "1e5", kError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("quota \"" + row.quota + "\" period \"" + row.period + "\"");
    ExpectResult(ParseCfsQuota(row.quota, row.period), row.want);
  }
}

// Fixture hierarchies under a temporary root.
TEST(CgroupTest, ReadCpuQuotaFromHierarchy) {
  const std::string kV2Self = "0::/app.slice/svc\n";
  // The cpu controller shares its line with cpuacct and is not listed first, and a v2 line
  // follows, so the right line has to be picked by controller.
  const std::string kV1Self =
      "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n0::/\n";
  struct Row {
    std::string name;
    std::map<std::string, std::string> files;  // relative to the root
    // Text in the form of /proc/self/cgroup: hierarchy id, controllers, path.
    std::string self;
    Want want;
  };
  // The tightest limit among the group and its parents wins: 4 processors under a parent's 2 gives
  // 2. A missing quota file means no limit, but an unreadable value, or a v1 quota without its
  // period, is an error. Without a usable cgroup line the root's cpu.max is ignored.
  const std::vector<Row> rows = {
      {"v2 own limit", {{"app.slice/svc/cpu.max", "150000 100000\n"}}, kV2Self, Quota(1.5)},
      {"v2 max everywhere",
       {{"app.slice/svc/cpu.max", "max 100000\n"}, {"app.slice/cpu.max", "max 100000\n"}},
       kV2Self,
       kNone},
      {"v2 parent tighter",
       {{"app.slice/svc/cpu.max", "400000 100000\n"}, {"app.slice/cpu.max", "200000 100000\n"}},
       kV2Self,
       Quota(2)},
      {"v2 child tighter",
       {{"app.slice/svc/cpu.max", "100000 100000\n"}, {"app.slice/cpu.max", "200000 100000\n"}},
       kV2Self,
       Quota(1)},
      {"v2 namespace root", {{"cpu.max", "250000 100000\n"}}, "0::/\n", Quota(2.5)},
      {"v2 path not visible: the mount is the group",
       {{"cpu.max", "300000 100000\n"}},
       "0::/elsewhere/hidden\n",
       Quota(3)},
      {"v2 missing files", {{"app.slice/svc/cgroup.procs", ""}}, kV2Self, kNone},
      {"v2 garbage", {{"app.slice/svc/cpu.max", "unlimited\n"}}, kV2Self, kError},
      {"v2 under unified of a hybrid mount",
       {{"unified/cgroup.controllers", "cpu\n"}, {"unified/app.slice/svc/cpu.max", "100000 50000"}},
       kV2Self,
       Quota(2)},
      {"v1 own limit",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       kV1Self,
       Quota(2)},
      {"v1 unlimited",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       kV1Self,
       kNone},
      {"v1 through the cpu link, container view",
       {{"cpu/cpu.cfs_quota_us", "150000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       kV1Self,
       Quota(1.5)},
      {"v1 parent tighter",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"cpu,cpuacct/docker/cpu.cfs_quota_us", "50000\n"},
        {"cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"}},
       kV1Self,
       Quota(0.5)},
      {"v1 missing files", {{"cpu,cpuacct/docker/abc/tasks", ""}}, kV1Self, kNone},
      {"v1 no mount", {}, kV1Self, kNone},
      {"v1 garbage quota",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "many\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       kV1Self,
       kError},
      {"v1 quota without period",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "100000\n"}},
       kV1Self,
       kError},
      {"v1 wins over unified line",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"cpu.max", "100000 100000\n"}},
       kV1Self,
       Quota(3)},
      {"no cgroup lines", {{"cpu.max", "100000 100000\n"}}, "", kNone},
      {"garbage cgroup lines", {{"cpu.max", "100000 100000\n"}}, "nonsense\n::\n", kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh root for each row keeps one row's files from answering for the next.
    const std::string root = testsupport::MakeTempDir("cgroup");
    for (const auto& [rel, content] : row.files) {
      fs::path path = fs::path(root) / rel;
      fs::create_directories(path.parent_path());
      testsupport::WriteFile(path.string(), content);
    }
    ExpectResult(ReadCpuQuota(root, row.self), row.want);
    fs::remove_all(root);
  }
}

TEST(CgroupTest, ThreadCountFor) {
  struct Row {
    CpuQuota quota;
    int cpus;
    int want;
  };
  // A quota is rounded down but never below 1, and the processor count doesn't cap it: 3.99 on 2
  // processors gives 3. Without a quota the processor count is used, with 0 raised to 1.
  const std::vector<Row> rows = {
      {std::nullopt, 4, 4}, {std::nullopt, 1, 1}, {std::nullopt, 0, 1}, {2.0, 8, 2},
      {1.5, 8, 1},          {0.5, 8, 1},          {3.99, 2, 3},         {16.0, 2, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quota ? std::to_string(*row.quota) : "none");
    EXPECT_EQ(ThreadCountFor(row.quota, row.cpus), row.want);
  }
}

// The live answers agree with the machine: never zero, never more than the
// processors this process may run on (nor than its quota).
TEST(CgroupTest, LiveFiguresAreConsistent) {
  const int usable = UsableCpuCount();
  EXPECT_GE(usable, 1);
  EXPECT_GE(LoopThreadCount(), 1);
  // Compared with zero, not one, because a quota may be a fraction such as 0.5.
  EXPECT_GT(AvailableCpus(), 0.0);
  EXPECT_LE(AvailableCpus(), static_cast<double>(usable));
  // Tests whether a quota is present, not its value; without one this bound is skipped.
  if (CpuQuota q = ProcessCpuQuota()) {
    EXPECT_LE(AvailableCpus(), *q);
  }
}

}  // namespace
}  // namespace platform::process
