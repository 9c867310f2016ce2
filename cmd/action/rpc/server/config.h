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

// Where the service registers itself for discovery: the key
// "<Key>/<lease id>" in the etcd cluster at Hosts holds its address.
struct EtcdConf {
  std::vector<std::string> Hosts;
  std::string Key;
  std::string User;  // with Pass: the account to sign in with
  std::string Pass;
  std::string CertFile;  // with CertKeyFile and CACertFile: TLS to etcd
  std::string CertKeyFile;
  std::string CACertFile;
  bool InsecureSkipVerify = false;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const EtcdConf&) const = default;
};

struct RpcServerConf {
  std::string Name;
  std::string ListenOn;  // host:port
  // The address registered in etcd when ListenOn's host is 0.0.0.0 (or
  // empty), which no caller can dial.
  std::string AdvertiseAddr;
  platform::log::LogConf Log;
  MysqlConf Mysql;
  std::optional<EtcdConf> Etcd;  // absent: no registration wanted
  // Rows a condition query answers at most.
  int64_t MaxRows = 0;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const RpcServerConf&) const = default;
};

// The address callers dial, as registered in etcd: ListenOn, or
// AdvertiseAddr when ListenOn's host listens on every interface. Errors: a
// ListenOn that is not host:port, no AdvertiseAddr where one is needed.
platform::Result<std::string> AdvertisedAddress(const RpcServerConf& conf);

// Loads the file at `path` (errors are platform::config::Load's) and fills
// the log's service name from Name when it is left empty.
platform::Result<std::shared_ptr<const RpcServerConf>> LoadConfig(const std::string& path);

}  // namespace actionserver
