/*
 * Builds the tables that map configuration keys to struct members, and loads the file through
 * them. Each Describe() returns one table that pairs a member with its key and that key's rules,
 * and records nest through their fields, so Config's table leads to the others. Load() fills a
 * fresh Config through the platform loader, then lets ApplyDerivedDefaults() fill names that
 * depend on another key, and hands the result out as const. The order of the entries matters,
 * since embedded records must stand first for their keys to bind first.
 */
#include "cmd/action/api/internal/config/config.h"

#include <utility>

#include "platform/config/load.h"

// Tag keys are written with their own spelling; a key that carries options
// (optional, default, options, range) appears lower-cased in error texts
// (Log.mode, telemetry.batcher), one without options as written (Port,
// CacheRedis[0].Host). The tags below are chosen for those names.

namespace config {

using platform::binding::Embedded;
using platform::binding::Field;
using platform::binding::RecordInfo;

namespace {
// Wraps one tag string as the single "json" entry of a tag set. The text before the first comma is
// the key, and what follows are its options, so "Port,default=9101" means key Port with fallback
// 9101.
platform::binding::Tags Json(const char* tag) { return {{"json", tag}}; }
}  // namespace

// Host has no default, so it stays empty unless the file gives it, and SetUpDiagnostics takes an
// empty Host as the sign not to start the metrics agent. A default here would switch the agent on
// everywhere.
const RecordInfo& PrometheusConf::Describe() {
  // A function-local static is built on the first call and, by the language rules, only once even
  // if threads race. Later calls return the same object, so callers may keep the reference.
  static const RecordInfo info{
      "config.PrometheusConf",
      {
          Field<&PrometheusConf::Host>("Host", Json("Host,optional")),
          Field<&PrometheusConf::Port>("Port", Json("Port,default=9101")),
          Field<&PrometheusConf::Path>("Path", Json("Path,default=/metrics")),
      }};
  return info;
}

// An empty Telemetry section gets Sampler 1.0 and Batcher jaeger, while an absent one keeps
// Sampler 0 and an empty Batcher. Disabled needs no default because false is already its zero
// value.
const RecordInfo& TelemetryConf::Describe() {
  static const RecordInfo info{
      "config.TelemetryConf",
      {
          Field<&TelemetryConf::Name>("Name", Json("Name,optional")),
          Field<&TelemetryConf::Endpoint>("Endpoint", Json("Endpoint,optional")),
          Field<&TelemetryConf::Sampler>("Sampler", Json("Sampler,default=1.0")),
          Field<&TelemetryConf::Batcher>(
              "Batcher",
              Json("Batcher,default=jaeger,options=jaeger|zipkin|otlpgrpc|otlphttp|file")),
          Field<&TelemetryConf::OtlpHeaders>("OtlpHeaders", Json("OtlpHeaders,optional")),
          Field<&TelemetryConf::OtlpHttpPath>("OtlpHttpPath", Json("OtlpHttpPath,optional")),
          Field<&TelemetryConf::Disabled>("Disabled", Json("Disabled,optional")),
      }};
  return info;
}

// Enabled defaults to true here although the member starts as false. Writing "DevServer: {}"
// therefore starts the server on port 6060, while leaving the section out keeps it off.
const RecordInfo& DevServerConf::Describe() {
  static const RecordInfo info{
      "config.DevServerConf",
      {
          Field<&DevServerConf::Enabled>("Enabled", Json("Enabled,default=true")),
          Field<&DevServerConf::Host>("Host", Json("Host,optional")),
          Field<&DevServerConf::Port>("Port", Json("Port,default=6060")),
          Field<&DevServerConf::MetricsPath>("MetricsPath", Json("MetricsPath,default=/metrics")),
          Field<&DevServerConf::HealthPath>("HealthPath", Json("HealthPath,default=/healthz")),
          Field<&DevServerConf::EnableMetrics>("EnableMetrics", Json("EnableMetrics,default=true")),
          Field<&DevServerConf::EnablePprof>("EnablePprof", Json("EnablePprof,default=true")),
      }};
  return info;
}

// Name has neither a default nor an optional mark, so the file must give it; ApplyDerivedDefaults
// relies on it as the source of two other names. The last three sections are optional and keep
// their zeros when absent, without taking the defaults of their own tables.
const RecordInfo& ServiceConf::Describe() {
  static const RecordInfo info{
      "config.ServiceConf",
      {
          Field<&ServiceConf::Name>("Name", Json("Name")),
          // No options: the section is bound from an empty object when
          // absent, so the log takes its defaults; a null is refused.
          Field<&ServiceConf::Log>("Log", Json("Log")),
          Field<&ServiceConf::Mode>("Mode", Json("Mode,default=pro,options=dev|test|rt|pre|pro")),
          Field<&ServiceConf::MetricsUrl>("MetricsUrl", Json("MetricsUrl,optional")),
          Field<&ServiceConf::Prometheus>("Prometheus", Json("Prometheus,optional")),
          Field<&ServiceConf::Telemetry>("Telemetry", Json("Telemetry,optional")),
          Field<&ServiceConf::DevServer>("DevServer", Json("DevServer,optional")),
      }};
  return info;
}

// Both keys are required in each entry of the PrivateKeys list.
const RecordInfo& PrivateKeyConf::Describe() {
  static const RecordInfo info{
      "config.PrivateKeyConf",
      {
          Field<&PrivateKeyConf::Fingerprint>("Fingerprint", Json("Fingerprint")),
          Field<&PrivateKeyConf::KeyFile>("KeyFile", Json("KeyFile")),
      }};
  return info;
}

// PrivateKeys carries no option, so a Signature section that sets only Strict is refused. The
// section as a whole is optional in RestConf, and when it is left out Expiry stays zero and does
// not become one hour.
const RecordInfo& SignatureConf::Describe() {
  static const RecordInfo info{
      "config.SignatureConf",
      {
          Field<&SignatureConf::Strict>("Strict", Json("Strict,default=false")),
          Field<&SignatureConf::Expiry>("Expiry", Json("Expiry,default=1h")),
          Field<&SignatureConf::PrivateKeys>("PrivateKeys", Json("PrivateKeys")),
      }};
  return info;
}

// Each stage is on unless the file says false. This also holds when the section is absent, because
// RestConf lists Middlewares without options and it is then bound from an empty object. Marking it
// optional there would leave every switch at false and turn the whole set off.
const RecordInfo& MiddlewaresConf::Describe() {
  static const RecordInfo info{
      "config.MiddlewaresConf",
      {
          Field<&MiddlewaresConf::Trace>("Trace", Json("Trace,default=true")),
          Field<&MiddlewaresConf::Log>("Log", Json("Log,default=true")),
          Field<&MiddlewaresConf::Prometheus>("Prometheus", Json("Prometheus,default=true")),
          Field<&MiddlewaresConf::MaxConns>("MaxConns", Json("MaxConns,default=true")),
          Field<&MiddlewaresConf::Breaker>("Breaker", Json("Breaker,default=true")),
          Field<&MiddlewaresConf::Shedding>("Shedding", Json("Shedding,default=true")),
          Field<&MiddlewaresConf::Timeout>("Timeout", Json("Timeout,default=true")),
          Field<&MiddlewaresConf::Recover>("Recover", Json("Recover,default=true")),
          Field<&MiddlewaresConf::Metrics>("Metrics", Json("Metrics,default=true")),
          Field<&MiddlewaresConf::MaxBytes>("MaxBytes", Json("MaxBytes,default=true")),
          Field<&MiddlewaresConf::Gunzip>("Gunzip", Json("Gunzip,default=true")),
      }};
  return info;
}

// The embedded service record comes first so that its keys bind before the REST keys. Port is
// required, whereas Host falls back to all interfaces. The numeric defaults are 1048576 = 1024 *
// 1024 bytes for a body, 3000 ms for a request and 900 of 1000, or 90 percent, for the processor
// threshold, whose range includes both 0 and 1000.
const RecordInfo& RestConf::Describe() {
  static const RecordInfo info{
      "config.RestConf",
      {
          Embedded<&RestConf::Service>("ServiceConf"),
          Field<&RestConf::Host>("Host", Json("Host,default=0.0.0.0")),
          Field<&RestConf::Port>("Port", Json("Port")),
          Field<&RestConf::CertFile>("CertFile", Json("CertFile,optional")),
          Field<&RestConf::KeyFile>("KeyFile", Json("KeyFile,optional")),
          Field<&RestConf::Verbose>("Verbose", Json("Verbose,optional")),
          Field<&RestConf::MaxConns>("MaxConns", Json("MaxConns,default=10000")),
          Field<&RestConf::MaxBytes>("MaxBytes", Json("MaxBytes,default=1048576")),
          Field<&RestConf::Timeout>("Timeout", Json("Timeout,default=3000")),
          Field<&RestConf::CpuThreshold>("CpuThreshold",
                                         Json("CpuThreshold,default=900,range=[0:1000]")),
          Field<&RestConf::Signature>("Signature", Json("Signature,optional")),
          Field<&RestConf::Middlewares>("Middlewares", Json("Middlewares")),
          Field<&RestConf::TraceIgnorePaths>("TraceIgnorePaths", Json("TraceIgnorePaths,optional")),
      }};
  return info;
}

// DataSource has no fallback, so a file without it does not load.
const RecordInfo& MysqlConf::Describe() {
  static const RecordInfo info{"config.MysqlConf",
                               {
                                   Field<&MysqlConf::DataSource>("DataSource", Json("DataSource")),
                               }};
  return info;
}

// Defaults apply to each list entry separately. An entry that gives only Host becomes type node,
// non-blocking, with a ping timeout of one second and weight 100.
const RecordInfo& RedisNodeConf::Describe() {
  static const RecordInfo info{
      "config.RedisNodeConf",
      {
          Field<&RedisNodeConf::Host>("Host", Json("Host")),
          Field<&RedisNodeConf::Type>("Type", Json("Type,default=node,options=node|cluster")),
          Field<&RedisNodeConf::Pass>("Pass", Json("Pass,optional")),
          Field<&RedisNodeConf::Tls>("Tls", Json("Tls,optional")),
          Field<&RedisNodeConf::NonBlock>("NonBlock", Json("NonBlock,default=true")),
          Field<&RedisNodeConf::PingTimeout>("PingTimeout", Json("PingTimeout,default=1s")),
          Field<&RedisNodeConf::Weight>("Weight", Json("Weight,default=100")),
      }};
  return info;
}

// None of the three keys has a default, so a file must carry them all to load, even though the
// values are not used to issue or check tokens.
const RecordInfo& AuthConf::Describe() {
  static const RecordInfo info{
      "config.AuthConf",
      {
          Field<&AuthConf::AccessSecret>("AccessSecret", Json("AccessSecret")),
          Field<&AuthConf::AccessExpire>("AccessExpire", Json("AccessExpire")),
          Field<&AuthConf::VornTokenExpire>("VornTokenExpire", Json("VornTokenExpire")),
      }};
  return info;
}

// Hosts and Key are required once the section is present. The option optional=CertFile ties the
// other two certificate keys to CertFile: giving CertFile alone is refused, and so is giving
// CertKeyFile without it.
const RecordInfo& EtcdConf::Describe() {
  static const RecordInfo info{
      "config.EtcdConf",
      {
          Field<&EtcdConf::Hosts>("Hosts", Json("Hosts")),
          Field<&EtcdConf::Key>("Key", Json("Key")),
          Field<&EtcdConf::ID>("ID", Json("ID,optional")),
          Field<&EtcdConf::User>("User", Json("User,optional")),
          Field<&EtcdConf::Pass>("Pass", Json("Pass,optional")),
          Field<&EtcdConf::CertFile>("CertFile", Json("CertFile,optional")),
          Field<&EtcdConf::CertKeyFile>("CertKeyFile", Json("CertKeyFile,optional=CertFile")),
          Field<&EtcdConf::CACertFile>("CACertFile", Json("CACertFile,optional=CertFile")),
          Field<&EtcdConf::InsecureSkipVerify>("InsecureSkipVerify",
                                               Json("InsecureSkipVerify,optional")),
      }};
  return info;
}

// These switches follow the same rule as the server's: the parent lists the section without
// options, so leaving it out turns them all on.
const RecordInfo& ClientMiddlewaresConf::Describe() {
  static const RecordInfo info{
      "config.ClientMiddlewaresConf",
      {
          Field<&ClientMiddlewaresConf::Trace>("Trace", Json("Trace,default=true")),
          Field<&ClientMiddlewaresConf::Duration>("Duration", Json("Duration,default=true")),
          Field<&ClientMiddlewaresConf::Prometheus>("Prometheus", Json("Prometheus,default=true")),
          Field<&ClientMiddlewaresConf::Breaker>("Breaker", Json("Breaker,default=true")),
          Field<&ClientMiddlewaresConf::Timeout>("Timeout", Json("Timeout,default=true")),
      }};
  return info;
}

// Etcd, Endpoints and Target are each optional, so this table accepts a client that names none of
// them. The inherit option on Etcd is what lets the top-level member stand in. Timeout defaults to
// 2000 ms, below the 3000 ms default of the REST section, which leaves some time to answer after a
// call times out.
const RecordInfo& RpcClientConf::Describe() {
  static const RecordInfo info{
      "config.RpcClientConf",
      {
          Field<&RpcClientConf::Etcd>("Etcd", Json("Etcd,optional,inherit")),
          Field<&RpcClientConf::Endpoints>("Endpoints", Json("Endpoints,optional")),
          Field<&RpcClientConf::Target>("Target", Json("Target,optional")),
          Field<&RpcClientConf::App>("App", Json("App,optional")),
          Field<&RpcClientConf::Token>("Token", Json("Token,optional")),
          Field<&RpcClientConf::NonBlock>("NonBlock", Json("NonBlock,optional")),
          Field<&RpcClientConf::Timeout>("Timeout", Json("Timeout,default=2000")),
          Field<&RpcClientConf::KeepaliveTime>("KeepaliveTime", Json("KeepaliveTime,optional")),
          Field<&RpcClientConf::Middlewares>("Middlewares", Json("Middlewares")),
      }};
  return info;
}

// Entries bind in this order, so with several bad keys the REST ones are met before those of Mysql
// or ActionRpc. Embedded takes a type name and no tag, since the record has no key of its own in
// the file.
const RecordInfo& Config::Describe() {
  static const RecordInfo info{"config.Config",
                               {
                                   Embedded<&Config::Rest>("RestConf"),
                                   Field<&Config::Mysql>("Mysql", Json("Mysql")),
                                   Field<&Config::CacheRedis>("CacheRedis", Json("CacheRedis")),
                                   Field<&Config::Auth>("Auth", Json("Auth")),
                                   Field<&Config::ActionRpc>("ActionRpc", Json("ActionRpc")),
                               }};
  return info;
}

// Tests the value and not the key's presence, so an explicit empty string is replaced too, and an
// absent Telemetry section still gets its name. With Name "orders" and Log.ServiceName "audit",
// the log keeps "audit" while an empty telemetry name becomes "orders". Running it twice changes
// nothing more.
void ApplyDerivedDefaults(Config& c) {
  ServiceConf& service = c.Rest.Service;
  if (service.Log.ServiceName.empty()) service.Log.ServiceName = service.Name;
  if (service.Telemetry.Name.empty()) service.Telemetry.Name = service.Name;
}

platform::Result<std::shared_ptr<const Config>> Load(const std::string& path) {
  auto c = std::make_shared<Config>();
  // On failure the partly filled record is dropped with c, so callers see either an error or a
  // complete configuration.
  if (platform::Error err = platform::config::Load(path, *c)) return err;
  // Must follow the load, because Name is still empty before it, and precede the conversion below,
  // after which the record is const.
  ApplyDerivedDefaults(*c);
  // Moves the pointer into one to const; the record itself is not copied.
  return std::shared_ptr<const Config>(std::move(c));
}

}  // namespace config
