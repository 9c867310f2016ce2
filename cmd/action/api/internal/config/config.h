// Config: the service's configuration record, loaded once at start from the
// file named by -f (platform/config/load.h) and only read afterwards.
//
// Keys, types, defaults, allowed values and presence live in the Describe()
// tables in config.cc, never in member initialisers: a section that is absent
// and optional keeps zeros (DevServer.Enabled stays false), while a present
// section, even an empty one, takes its defaults.
//
// The service section and the REST section are embedded records: their keys
// stand at the top level of the file, and they bind first, service keys, then
// REST keys, then Mysql, CacheRedis, Auth and ActionRpc. In C++ they are
// reached as cfg.Rest.Port and cfg.Rest.Service.Name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/binding/record.h"
#include "platform/core/result.h"
#include "platform/log/log.h"

namespace config {

using Duration = platform::binding::Duration;

struct PrometheusConf {
  std::string Host;
  int64_t Port = 0;
  std::string Path;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const PrometheusConf&) const = default;
};

struct TelemetryConf {
  std::string Name;
  std::string Endpoint;
  double Sampler = 0;
  std::string Batcher;
  std::map<std::string, std::string> OtlpHeaders;  // keys keep their case
  std::string OtlpHttpPath;
  bool Disabled = false;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const TelemetryConf&) const = default;
};

struct DevServerConf {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
  std::string MetricsPath;
  std::string HealthPath;
  bool EnableMetrics = false;
  bool EnablePprof = false;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const DevServerConf&) const = default;
};

// The service section: the first keys of the file.
struct ServiceConf {
  std::string Name;
  platform::log::LogConf Log;
  std::string Mode;
  std::string MetricsUrl;
  PrometheusConf Prometheus;
  TelemetryConf Telemetry;
  DevServerConf DevServer;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const ServiceConf&) const = default;
};

struct PrivateKeyConf {
  std::string Fingerprint;
  std::string KeyFile;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const PrivateKeyConf&) const = default;
};

// Validated when present; no route of this service checks signatures.
struct SignatureConf {
  bool Strict = false;
  Duration Expiry{};
  std::vector<PrivateKeyConf> PrivateKeys;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const SignatureConf&) const = default;
};

// Which stages of the request pipeline run.
struct MiddlewaresConf {
  bool Trace = false;
  bool Log = false;
  bool Prometheus = false;
  bool MaxConns = false;
  bool Breaker = false;
  bool Shedding = false;
  bool Timeout = false;
  bool Recover = false;
  bool Metrics = false;
  bool MaxBytes = false;
  bool Gunzip = false;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const MiddlewaresConf&) const = default;
};

// The REST server section; begins with the service section's keys.
struct RestConf {
  ServiceConf Service;  // embedded
  std::string Host;
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  bool Verbose = false;
  int64_t MaxConns = 0;
  int64_t MaxBytes = 0;
  int64_t Timeout = 0;       // milliseconds; 0 switches the time limit off
  int64_t CpuThreshold = 0;  // thousandths of the available processors
  SignatureConf Signature;
  MiddlewaresConf Middlewares;
  std::vector<std::string> TraceIgnorePaths;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const RestConf&) const = default;
};

struct MysqlConf {
  std::string DataSource;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const MysqlConf&) const = default;
};

// One Redis node; loaded and validated, never connected to.
struct RedisNodeConf {
  std::string Host;
  std::string Type;
  std::string Pass;
  bool Tls = false;
  bool NonBlock = false;
  Duration PingTimeout{};
  int64_t Weight = 0;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const RedisNodeConf&) const = default;
};

// Loaded and validated; nothing issues or checks tokens.
struct AuthConf {
  std::string AccessSecret;
  int64_t AccessExpire = 0;
  int64_t VornTokenExpire = 0;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const AuthConf&) const = default;
};

struct EtcdConf {
  std::vector<std::string> Hosts;
  std::string Key;
  int64_t ID = 0;
  std::string User;
  std::string Pass;
  std::string CertFile;
  std::string CertKeyFile;  // present exactly when CertFile is
  std::string CACertFile;   // present exactly when CertFile is
  bool InsecureSkipVerify = false;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const EtcdConf&) const = default;
};

struct ClientMiddlewaresConf {
  bool Trace = false;
  bool Duration = false;
  bool Prometheus = false;
  bool Breaker = false;
  bool Timeout = false;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const ClientMiddlewaresConf&) const = default;
};

// The action service client. Etcd is inherited: without an Etcd key here, a
// top-level member spelt exactly "etcd" (members in lower case) stands in;
// with both, their members merge, those given here winning.
struct RpcClientConf {
  EtcdConf Etcd;
  std::vector<std::string> Endpoints;
  std::string Target;
  std::string App;
  std::string Token;
  bool NonBlock = false;
  int64_t Timeout = 0;  // milliseconds
  Duration KeepaliveTime{};
  ClientMiddlewaresConf Middlewares;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const RpcClientConf&) const = default;
};

struct Config {
  RestConf Rest;  // embedded: its keys (and the service section's) are top-level keys
  MysqlConf Mysql;
  std::vector<RedisNodeConf> CacheRedis;
  AuthConf Auth;
  RpcClientConf ActionRpc;

  static const platform::binding::RecordInfo& Describe();
  bool operator==(const Config&) const = default;
};

// Fills the values that other keys decide when they are left empty: the log's
// service name and the telemetry name both default to Name.
void ApplyDerivedDefaults(Config& c);

// Loads the file named by `path` (errors are those of platform::config::Load),
// applies the derived defaults and hands the record out frozen: nothing after
// the load can change what every component reads.
platform::Result<std::shared_ptr<const Config>> Load(const std::string& path);

}  // namespace config
