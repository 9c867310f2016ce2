// Control-group CPU quota and the processors the process may use.
//
// Both cgroup versions are read: version 1 from cpu.cfs_quota_us and
// cpu.cfs_period_us, version 2 from cpu.max. The effective quota is the
// smallest one found on the way from the process's own group up to the root,
// because a parent's limit binds every child.
//
// Errors: a quota file that exists but cannot be parsed is an Error naming the
// file; missing files mean "no quota here". Pure functions, no global state,
// except the cached process-wide answers at the bottom.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::process {

// A quota in processors (1.5 = one and a half); nullopt when unlimited.
using CpuQuota = std::optional<double>;

// Version 2 "cpu.max": "max 100000" (unlimited) or "150000 100000".
Result<CpuQuota> ParseCpuMax(std::string_view text);
// Version 1: quota "-1" is unlimited; otherwise quota/period.
Result<CpuQuota> ParseCfsQuota(std::string_view quota_text, std::string_view period_text);

// Reads the quota of the group named in `self_cgroup` (the text of
// /proc/self/cgroup) under the hierarchy mounted at `root` ("/sys/fs/cgroup").
Result<CpuQuota> ReadCpuQuota(const std::string& root, std::string_view self_cgroup);

// Threads for a quota: rounded down, at least 1; `cpus` (at least 1) without one.
int ThreadCountFor(CpuQuota quota, int cpus);

// The number of processors in the process's affinity mask (at least 1).
int UsableCpuCount();
// The quota of this process read from the live system (nullopt when none or
// unreadable); read once and cached.
CpuQuota ProcessCpuQuota();
// The loop thread count: ThreadCountFor(ProcessCpuQuota(), UsableCpuCount()).
int LoopThreadCount();
// The processors available to the process: the smaller of UsableCpuCount()
// and the quota.
double AvailableCpus();

}  // namespace platform::process
