/*
 * Works out how much processor time the process may use, from its control groups and its affinity
 * mask. The text of /proc/self/cgroup selects a version 1 or version 2 hierarchy and a directory
 * in it; the walk from there up to the mount parses the quota files of each level and keeps the
 * smallest result. ProcessCpuQuota caches that answer for the process, and LoopThreadCount and
 * AvailableCpus combine it with the processor count. Throughout, an empty CpuQuota means
 * unlimited, which is distinct from an Error.
 */
#include "platform/process/cgroup.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/file.h"
#include "platform/core/text.h"

namespace platform::process {
namespace {

namespace fs = std::filesystem;

// What surrounds a value in a cgroup file.
constexpr std::string_view kBlanks = " \t\r\n";

// Far more than any cgroup file this reads holds.
constexpr size_t kMaxFileBytes = 64 * 1024;

// Accepts a number only when it fills the whole string: "100000" parses, while "100000us", "+5",
// an empty string and a value beyond int64_t give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Turns every read failure into nullopt, so callers treat an unreadable file like a missing one.
std::optional<std::string> ReadSmallFile(const fs::path& path) {
  Result<std::string> data = ReadFile(path.string(), kMaxFileBytes);
  if (!data) return std::nullopt;
  return std::move(*data);
}

Error Garbage(std::string_view what, std::string_view text) {
  return Error::New("bad cpu quota in " + std::string(what) + ": \"" + std::string(text) + "\"");
}

// An empty quota is unlimited, so the other side wins; 2.0 and 1.5 give 1.5, and two empty ones
// stay empty.
CpuQuota Tighter(CpuQuota a, CpuQuota b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

struct CgroupLine {
  std::string controllers;
  std::string path;
};

// Lines of /proc/self/cgroup: "id:controllers:path".
std::vector<std::pair<std::string, CgroupLine>> ParseSelfCgroup(std::string_view text) {
  std::vector<std::pair<std::string, CgroupLine>> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    // Only the first two colons separate fields, so a path that itself contains a colon stays
    // whole. Lines with fewer colons are skipped.
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    out.push_back({std::string(line.substr(0, c1)),
                   CgroupLine{std::string(line.substr(c1 + 1, c2 - c1 - 1)),
                              std::string(Trim(line.substr(c2 + 1), kBlanks))}});
  }
  return out;
}

// Compares whole list entries, so "cpuset" or "cpuacct" alone does not pass for "cpu", while
// "cpu,cpuacct" does.
bool HasController(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return false;
}

// The group's own directory under `mount`; without a cgroup namespace the
// path names the host's view, which a container may not see: then the mount
// itself is the group.
fs::path GroupDir(const fs::path& mount, const std::string& path) {
  // The leading slash has to go: joining an absolute path with / would discard the mount and yield
  // the path alone.
  fs::path dir = mount / fs::path(path).relative_path();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  return mount;
}

// Walks from `dir` up to `mount` (both included), combining what `read_level`
// finds at each level.
template <class ReadLevel>
Result<CpuQuota> WalkUp(const fs::path& mount, fs::path dir, ReadLevel read_level) {
  CpuQuota quota;
  const fs::path top = mount.lexically_normal();
  dir = dir.lexically_normal();
  for (;;) {
    Result<CpuQuota> level = read_level(dir);
    // A malformed file at one level fails the whole walk, even if lower levels gave a valid quota.
    if (!level.ok()) return level.error();
    quota = Tighter(quota, *level);
    if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) break;
    fs::path parent = dir.parent_path();
    // Stay inside the mount.
    auto rel = parent.lexically_relative(top);
    // The relative path starts with ".." once the parent lies above the mount.
    if (rel.empty() || *rel.begin() == "..") break;
    dir = parent;
  }
  return quota;
}

}  // namespace

Result<CpuQuota> ParseCpuMax(std::string_view text) {
  std::string_view t = Trim(text, kBlanks);
  size_t sp = t.find(' ');
  std::string_view quota = t.substr(0, sp);
  std::string_view period =
      sp == std::string_view::npos ? std::string_view() : Trim(t.substr(sp), kBlanks);
  if (quota == "max") {
    // A bare "max" is accepted, but a period that is present must still be a positive number.
    if (!period.empty() && (!ParseInt(period) || *ParseInt(period) <= 0)) {
      return Garbage("cpu.max", text);
    }
    return CpuQuota();
  }
  // A numeric quota needs its period: "150000 100000" gives 1.5, while "150000" alone fails
  // because the empty period does not parse.
  auto q = ParseInt(quota);
  auto p = ParseInt(period);
  if (!q || !p || *q <= 0 || *p <= 0) return Garbage("cpu.max", text);
  return CpuQuota(static_cast<double>(*q) / static_cast<double>(*p));
}

Result<CpuQuota> ParseCfsQuota(std::string_view quota_text, std::string_view period_text) {
  auto q = ParseInt(Trim(quota_text, kBlanks));
  if (!q || *q == 0 || *q < -1) return Garbage("cpu.cfs_quota_us", quota_text);
  // Returns before the period is looked at, so an unlimited group is accepted whatever its period
  // text holds.
  if (*q == -1) return CpuQuota();
  auto p = ParseInt(Trim(period_text, kBlanks));
  if (!p || *p <= 0) return Garbage("cpu.cfs_period_us", period_text);
  return CpuQuota(static_cast<double>(*q) / static_cast<double>(*p));
}

Result<CpuQuota> ReadCpuQuota(const std::string& root, std::string_view self_cgroup) {
  const fs::path base(root);
  auto lines = ParseSelfCgroup(self_cgroup);

  // Version 1 when a hierarchy carries the cpu controller.
  for (const auto& [id, line] : lines) {
    // Version 1 is tried first because a hybrid system lists both kinds of line, and a controller
    // bound to a version 1 hierarchy is not available in the unified one.
    if (!HasController(line.controllers, "cpu")) continue;
    // The mount is named after its controllers ("cpu,cpuacct"), often with a
    // "cpu" link beside it.
    fs::path mount = base / line.controllers;
    std::error_code ec;
    if (!fs::is_directory(mount, ec)) mount = base / "cpu";
    // With neither directory present the answer is "no quota"; the version 2 lines are not tried
    // after this.
    if (!fs::is_directory(mount, ec)) return CpuQuota();
    return WalkUp(mount, GroupDir(mount, line.path), [](const fs::path& dir) -> Result<CpuQuota> {
      auto quota = ReadSmallFile(dir / "cpu.cfs_quota_us");
      if (!quota) return CpuQuota();
      auto period = ReadSmallFile(dir / "cpu.cfs_period_us");
      // A quota file without a readable period is an error, unlike a missing quota file, which
      // just means no limit at this level.
      if (!period) return Garbage("cpu.cfs_period_us", "");
      return ParseCfsQuota(*quota, *period);
    });
  }

  // Version 2: the unified hierarchy's line "0::/path".
  for (const auto& [id, line] : lines) {
    if (id != "0" || !line.controllers.empty()) continue;
    // A hybrid system mounts the unified hierarchy at "unified".
    fs::path mount = base;
    std::error_code ec;
    if (!fs::exists(base / "cgroup.controllers", ec) &&
        fs::exists(base / "unified" / "cgroup.controllers", ec)) {
      mount = base / "unified";
    }
    return WalkUp(mount, GroupDir(mount, line.path), [](const fs::path& dir) -> Result<CpuQuota> {
      auto text = ReadSmallFile(dir / "cpu.max");
      // Expected at the top of the walk, as the kernel gives the root group no cpu.max.
      if (!text) return CpuQuota();
      return ParseCpuMax(*text);
    });
  }
  return CpuQuota();
}

int ThreadCountFor(CpuQuota quota, int cpus) {
  // A quota of 2.7 gives 2 threads and 0.5 gives 1; cpus plays no part when a quota is set.
  if (quota) return std::max(1, static_cast<int>(std::floor(*quota)));
  return std::max(1, cpus);
}

int UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached when the mask cannot be read, for instance because the kernel's mask is larger than
  // cpu_set_t. hardware_concurrency may return 0 for "unknown", hence the lower bound.
  return std::max(1u, std::thread::hardware_concurrency());
}

CpuQuota ProcessCpuQuota() {
  // Initialized once, even with concurrent first callers. A failed read is cached as "no quota"
  // too, and later changes to the group's limit go unnoticed.
  static const CpuQuota quota = [] {
    auto self = ReadSmallFile("/proc/self/cgroup");
    if (!self) return CpuQuota();
    Result<CpuQuota> q = ReadCpuQuota("/sys/fs/cgroup", *self);
    // An unreadable quota leaves the platform's default in place.
    return q.ok() ? *q : CpuQuota();
  }();
  return quota;
}

int LoopThreadCount() { return ThreadCountFor(ProcessCpuQuota(), UsableCpuCount()); }

double AvailableCpus() {
  double cpus = UsableCpuCount();
  CpuQuota quota = ProcessCpuQuota();
  // Keeps the fraction, unlike the thread count: 4 processors under a quota of 1.5 give 1.5 here
  // but one loop thread.
  if (quota && *quota > 0) cpus = std::min(cpus, *quota);
  return cpus;
}

}  // namespace platform::process
