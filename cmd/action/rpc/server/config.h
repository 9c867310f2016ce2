// The action service's configuration record, loaded once at start from the
// file named by -f (YAML, JSON or TOML, by platform/config) and only read
// afterwards.
//
// Keys, defaults and presence live in the Describe() tables in config.cc.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/binding/record.h"
#include "platform/core/result.h"
#include "platform/log/log.h"

namespace actionserver {

struct MysqlConf {
  std::string DataSource;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const MysqlConf&) const = default;
};

// Where the service would register itself for discovery. Parsed and kept;
// the registration itself is not done by this program yet.
struct EtcdConf {
  std::vector<std::string> Hosts;
  std::string Key;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const EtcdConf&) const = default;
};

struct RpcServerConf {
  std::string Name;
  std::string ListenOn;  // host:port
  platform::log::LogConf Log;
  MysqlConf Mysql;
  std::optional<EtcdConf> Etcd;  // absent: no registration wanted
  // Rows a condition query answers at most.
  int64_t MaxRows = 0;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const RpcServerConf&) const = default;
};

// Loads the file at `path` (errors are platform::config::Load's) and fills
// the log's service name from Name when it is left empty.
platform::Result<std::shared_ptr<const RpcServerConf>> LoadConfig(const std::string& path);

}  // namespace actionserver
