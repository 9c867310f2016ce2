// Loading the service's Config: its keys, defaults, presence rules and error
// texts, the same content in the three formats, and the inherited etcd section.
#include "cmd/action/api/internal/config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/config/load.h"
#include "platform/config/shape.h"
#include "tests/platform/config/temp_dir.h"

namespace config {
namespace {

using platform::config::Load;
using platform::config::testing::TempDir;
using namespace std::chrono_literals;

// The top-level blocks of a minimal YAML file, by key.
struct Block {
  // Has to match the strings passed in `drop` exactly, because Minimal compares with plain `==`,
  // so case counts.
  std::string key;
  std::string text;
};
const std::vector<Block> kMinimal = {
    {"Name", "Name: action-api\n"},
    {"Port", "Port: 8888\n"},
    {"Mysql", "Mysql:\n  DataSource: root:pw@tcp(127.0.0.1:3306)/action\n"},
    {"CacheRedis", "CacheRedis: []\n"},
    {"Auth", "Auth:\n  AccessSecret: s\n  AccessExpire: 3600\n  VornTokenExpire: 7200\n"},
    {"ActionRpc", "ActionRpc:\n  Target: 127.0.0.1:9000\n"},
};

// The minimal file without the blocks named in `drop`, followed by `extra`.
std::string Minimal(const std::vector<std::string>& drop = {}, const std::string& extra = "") {
  // To replace a block, a caller drops its key and gives the new block in `extra`; without the
  // drop, the key would stand in the document twice. The remaining blocks keep the order of
  // kMinimal.
  std::string out;
  for (const Block& b : kMinimal) {
    bool dropped = false;
    // A name that matches no block is passed over silently, so a misspelt entry in `drop` leaves
    // the minimal file whole.
    for (const auto& d : drop) dropped = dropped || d == b.key;
    if (!dropped) out += b.text;
  }
  // `extra` comes last, after a newline, so it has to begin at the top level of the YAML document
  // and not with indented lines.
  return out + extra;
}

// Adds no separator and gives an empty string for n = 0. Callers that build a flow list repeat the
// item with its comma and then write the last item by hand, as in 2,999 times "x, " followed by
// "x".
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A list of 3,000 values under `depth` nested anchored lists, reused once.
std::string NestedAliases(int depth) {
  // Needs a depth of at least 1, since the second key refers to d0. At depth 400 a plain count of
  // the values, written once and reused once, stays near 6,800, far below the limit of 1,000,000
  // in the expected error. Counting the contents again for each anchored level gives 400 times
  // 3,000, or 1,200,000, which is above it.
  std::string out = "Deep: ";
  for (int i = 0; i < depth; ++i) out += "&d" + std::to_string(i) + " [";
  // The values have an innermost list of their own, closed by the "]" after the last x; the
  // `depth` brackets that follow close the anchored lists opened in the loop.
  out += "[" + Repeat("x, ", 2999) + "x]" + std::string(static_cast<size_t>(depth), ']');
  return out + "\nAgain: [*d0]\n";
}

// Compares whole error texts, including the path of the field and its upper and lower case, so
// rewording a message in the loader means changing the rows here as well.
TEST(ConfigLoadTest, FailuresNameTheFieldExactly) {
  // Declared ahead of the table because the last row builds its expected text from the directory's
  // path.
  TempDir dir;
  struct Row {
    std::string name;
    // The extension picks the parser: the last row holds valid YAML and still fails, since its
    // name ends in .ini.
    std::string file;
    std::string content;
    // Empty means that some error must come back but its wording is left open. It does not stand
    // for success; in this table no row may load.
    std::string want;
  };
  // The case of a path's parts is not uniform, as "Log.mode", "telemetry.batcher" and
  // "ActionRpc.etcd.Hosts" show, so copy it from the actual error and not from the key in the
  // file. The row that copies long text has 501 aliases of 10,000 bytes, which makes 5,010,000
  // bytes against a limit of 4,194,304.
  const std::vector<Row> rows = {
      {"no Name", "a.yaml", Minimal({"Name"}), "field \"Name\" is not set"},
      {"no Port", "a.yaml", Minimal({"Port"}), "field \"Port\" is not set"},
      {"Port misspelt", "a.yaml", Minimal({"Port"}, "Prot: 8888\n"), "field \"Port\" is not set"},
      {"Port as quoted text", "a.yaml", Minimal({"Port"}, "Port: \"8888\"\n"),
       "type mismatch for field \"Port\""},
      {"Port as quoted text in json", "a.json", "{\"Name\": \"n\", \"Port\": \"8888\"}",
       "type mismatch for field \"Port\""},
      {"no Mysql", "a.yaml", Minimal({"Mysql"}), "\"Mysql\" is not set"},
      {"Mysql without DataSource", "a.yaml", Minimal({"Mysql"}, "Mysql: {}\n"),
       "field \"Mysql.DataSource\" is not set"},
      {"no CacheRedis", "a.yaml", Minimal({"CacheRedis"}),
       "type mismatch for field \"CacheRedis\""},
      {"no Auth", "a.yaml", Minimal({"Auth"}), "\"Auth\" is not set"},
      {"Auth incomplete", "a.yaml", Minimal({"Auth"}, "Auth: {AccessSecret: s, AccessExpire: 1}\n"),
       "field \"Auth.VornTokenExpire\" is not set"},
      {"Log null", "a.yaml", Minimal({}, "Log:\n"), "field \"Log\" mustn't be nil"},
      {"Log tilde", "a.yaml", Minimal({}, "Log: ~\n"), "field \"Log\" mustn't be nil"},
      {"Mode prod", "a.yaml", Minimal({}, "Mode: prod\n"),
       "error: value \"prod\" is not defined in options \"[dev test rt pre pro]\""},
      {"Log mode", "a.yaml", Minimal({}, "Log: {Mode: syslog}\n"),
       "error: value \"syslog\" is not defined in options \"[console file volume]\""},
      {"Log mode as a number", "a.yaml", Minimal({}, "Log: {Mode: 5}\n"),
       "error: value \"5\" is not defined in options \"[console file volume]\""},
      {"Log mode full name", "a.yaml", Minimal({}, "Log: {Mode: [file]}\n"),
       "type mismatch for field \"Log.mode\""},
      {"Log path full name", "a.yaml", Minimal({}, "Log: {Path: 5}\n"),
       "type mismatch for field \"Log.path\", expect \"string\", actual \"string\""},
      {"batcher full name", "a.yaml", Minimal({}, "Telemetry: {Batcher: [jaeger]}\n"),
       "type mismatch for field \"telemetry.batcher\""},
      {"batcher option", "a.yaml", Minimal({}, "Telemetry: {Batcher: kafka}\n"),
       "error: value \"kafka\" is not defined in options "
       "\"[jaeger zipkin otlpgrpc otlphttp file]\""},
      {"CpuThreshold 1200", "a.yaml", Minimal({}, "CpuThreshold: 1200\n"),
       "wrong number range setting"},
      {"CpuThreshold -1", "a.yaml", Minimal({}, "CpuThreshold: -1\n"),
       "wrong number range setting"},
      {"etcd without hosts", "a.yaml", Minimal({"ActionRpc"}, "ActionRpc: {Etcd: {Key: k}}\n"),
       "type mismatch for field \"ActionRpc.etcd.Hosts\""},
      {"etcd without key", "a.yaml", Minimal({"ActionRpc"}, "ActionRpc: {Etcd: {Hosts: [h]}}\n"),
       "field \"ActionRpc.etcd.Key\" is not set"},
      {"etcd CertFile without CertKeyFile", "a.yaml",
       Minimal({"ActionRpc"},
               "ActionRpc:\n  Etcd:\n    Hosts: [h]\n    Key: k\n    CertFile: c.pem\n"
               "    CACertFile: ca.pem\n"),
       "values for \"certfile\" and \"certkeyfile\" should be both provided or both not in "
       "\"ActionRpc.etcd\""},
      {"etcd CertKeyFile without CertFile", "a.yaml",
       Minimal({"ActionRpc"},
               "ActionRpc:\n  Etcd:\n    Hosts: [h]\n    Key: k\n    CertKeyFile: k.pem\n"),
       "values for \"certfile\" and \"certkeyfile\" should be both provided or both not in "
       "\"ActionRpc.etcd\""},
      {"inherited etcd spelt with capitals is not a key", "a.yaml",
       Minimal({"ActionRpc"}, "ActionRpc: {Etcd: {Key: k}}\netcd: {Hosts: [h]}\n"),
       "type mismatch for field \"ActionRpc.etcd.Hosts\""},
      {"first Redis node without Host", "a.yaml",
       Minimal({"CacheRedis"}, "CacheRedis:\n  - Type: node\n"),
       "field \"CacheRedis[0].Host\" is not set"},
      {"Redis node type", "a.yaml", Minimal({"CacheRedis"}, "CacheRedis: [{Host: h, Type: x}]\n"),
       "error: value \"x\" is not defined in options \"[node cluster]\""},
      {"Redis ping time-out", "a.yaml",
       Minimal({"CacheRedis"}, "CacheRedis: [{Host: h, PingTimeout: soon}]\n"), ""},
      {"Verbose yes in json", "a.json", "{\"Name\": \"n\", \"Port\": 1, \"Verbose\": \"yes\"}",
       "type mismatch for field \"verbose\""},
      {"Signature without keys", "a.yaml", Minimal({}, "Signature: {Strict: true}\n"),
       "type mismatch for field \"signature.PrivateKeys\""},
      {"Signature key without fingerprint", "a.yaml",
       Minimal({}, "Signature: {PrivateKeys: [{KeyFile: k}]}\n"),
       "field \"signature.PrivateKeys[0].Fingerprint\" is not set"},
      {"empty yaml", "a.yaml", "", "field \"Name\" is not set"},
      {"yaml null document", "a.yaml", "~\n", "field \"Name\" is not set"},
      {"json null", "a.json", "null", "field \"Name\" is not set"},
      {"empty toml", "a.toml", "", "field \"Name\" is not set"},
      {"a YAML 1.1 float for a text field", "a.yaml", Minimal({"Name"}, "Name: 1.5e+3\n"),
       "type mismatch for field \"Name\", expect \"string\", actual \"string\""},
      {"a YAML 1.1 integer for a text field", "a.yaml", Minimal({"Name"}, "Name: 0_\n"),
       "type mismatch for field \"Name\", expect \"string\", actual \"string\""},
      {"a long decimal integer", "a.yaml",
       Minimal({"Port"}, "Port: 9" + std::string(300, '0') + "\n"),
       "strconv.ParseInt: parsing \"9" + std::string(300, '0') + "\": value out of range"},
      {"a long hex integer", "a.yaml", Minimal({}, "Unknown: 0x" + std::string(40000, 'f') + "\n"),
       "yaml: numbers in base 2, 8, 16 or 60 are too long to convert (stopped at line 12, column "
       "10)"},
      {"aliases nested deep", "a.yaml", Minimal({}, NestedAliases(400)),
       "yaml: document expands to more than 1000000 values"},
      {"aliases copying long text", "a.yaml",
       Minimal({}, "Note: &t " + std::string(10000, 'x') + "\nNotes: [" + Repeat("*t, ", 500) +
                       "*t]\n"),
       "yaml: aliases copy more than 4194304 bytes of text"},
      {"unknown type", "action-api.ini", Minimal(),
       "unrecognized file type: " + dir.path() + "/action-api.ini"},
  };
  for (const auto& row : rows) {
    // A new record for each row, so that values left by one load cannot hide or cause an error in
    // the next.
    Config cfg;
    // Many rows share the name a.yaml, so a row's file has to be loaded before the next row writes
    // its own.
    std::string path = dir.Write(row.file, row.content);
    // The text of a successful load is empty. A row that loads by mistake therefore fails in both
    // branches below.
    std::string got = Load(path, cfg).Text();
    if (row.want.empty()) {
      EXPECT_FALSE(got.empty()) << row.name;  // a parser's own wording
    } else {
      // Long texts are cut so that a failure stays readable.
      EXPECT_TRUE(got == row.want) << row.name << ":\n  got:  " << got.substr(0, 200)
                                   << "\n  want: " << row.want.substr(0, 200);
    }
  }
}

// Pins each default as a literal instead of comparing with a fresh Config, so a default changed in
// the description of the record shows up here.
TEST(ConfigLoadTest, MinimalFileTakesEveryDefault) {
  TempDir dir;
  Config cfg;
  platform::Error e = Load(dir.Write("action-api.yaml", Minimal()), cfg);
  // Stops at once, because after a failed load the long list of checks below would only repeat the
  // same problem.
  ASSERT_FALSE(e) << e.Text();

  const RestConf& rest = cfg.Rest;
  const ServiceConf& svc = rest.Service;
  EXPECT_EQ(svc.Name, "action-api");
  EXPECT_EQ(svc.Mode, "pro");
  EXPECT_EQ(svc.MetricsUrl, "");
  // The generic loader leaves this empty even though Name is given. The service's own loader
  // copies the name in later, which ServiceLoaderFillsDerivedNames checks.
  EXPECT_EQ(svc.Log.ServiceName, "");
  EXPECT_EQ(svc.Log.Mode, "console");
  EXPECT_EQ(svc.Log.Encoding, "json");
  EXPECT_EQ(svc.Log.Path, "logs");
  EXPECT_EQ(svc.Log.Level, "info");
  EXPECT_TRUE(svc.Log.Stat);
  EXPECT_FALSE(svc.Log.Compress);
  EXPECT_EQ(svc.Log.StackCooldownMillis, 100);
  EXPECT_EQ(svc.Log.Rotation, "daily");
  // An absent Prometheus, Telemetry or DevServer section stays as a default-constructed record,
  // while an absent Log has its defaults filled in. EdgeCases shows the other half of the rule: an
  // empty block such as "DevServer: {}" is enough to bring the section's own defaults.
  EXPECT_EQ(svc.Prometheus, PrometheusConf{});
  EXPECT_EQ(svc.Telemetry, TelemetryConf{});
  EXPECT_EQ(svc.DevServer, DevServerConf{});
  EXPECT_EQ(rest.Host, "0.0.0.0");
  EXPECT_EQ(rest.Port, 8888);
  EXPECT_FALSE(rest.Verbose);
  EXPECT_EQ(rest.MaxConns, 10000);
  EXPECT_EQ(rest.MaxBytes, 1048576);
  EXPECT_EQ(rest.Timeout, 3000);
  EXPECT_EQ(rest.CpuThreshold, 900);
  // Signature also stays untouched when absent. Once the section is present its PrivateKeys are
  // required, as the failure rows show.
  EXPECT_EQ(rest.Signature, SignatureConf{});
  // The values go by position, one for each middleware switch, so a change in the members of the
  // type has to be matched here.
  const MiddlewaresConf all_on{true, true, true, true, true, true, true, true, true, true, true};
  EXPECT_EQ(rest.Middlewares, all_on);
  EXPECT_TRUE(rest.TraceIgnorePaths.empty());
  EXPECT_EQ(cfg.Mysql.DataSource, "root:pw@tcp(127.0.0.1:3306)/action");
  EXPECT_TRUE(cfg.CacheRedis.empty());
  EXPECT_EQ(cfg.Auth.AccessSecret, "s");
  EXPECT_EQ(cfg.Auth.AccessExpire, 3600);
  EXPECT_EQ(cfg.Auth.VornTokenExpire, 7200);
  EXPECT_EQ(cfg.ActionRpc.Target, "127.0.0.1:9000");
  // With only Target given, the etcd section stays empty, and its required Hosts and Key are not
  // asked for.
  EXPECT_EQ(cfg.ActionRpc.Etcd, EtcdConf{});
  EXPECT_TRUE(cfg.ActionRpc.Endpoints.empty());
  EXPECT_FALSE(cfg.ActionRpc.NonBlock);
  EXPECT_EQ(cfg.ActionRpc.Timeout, 2000);
  EXPECT_EQ(cfg.ActionRpc.KeepaliveTime, Duration{0});
  const ClientMiddlewaresConf client_on{true, true, true, true, true};
  EXPECT_EQ(cfg.ActionRpc.Middlewares, client_on);

  // Without any way to the action service the file still loads.
  Config bare;
  e = Load(dir.Write("bare.yaml", Minimal({"ActionRpc"})), bare);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(bare.ActionRpc.Target, "");
  // A missing ActionRpc still gets the defaults of its members, unlike a missing DevServer, whose
  // port stays 0.
  EXPECT_EQ(bare.ActionRpc.Timeout, 2000);
}

// The reference for the three formats, so a change here has to be made in the JSON and TOML texts
// too. Timeout and CpuThreshold are 0, which differs from their defaults of 3000 and 900 and shows
// that a written zero is kept. The second Redis node has only a Host, so that defaults inside a
// list element are seen as well.
const char kFullYaml[] = R"(
Name: action-api
Host: 127.0.0.1
Port: 8888
Mode: dev
Verbose: true
Timeout: 0
CpuThreshold: 0
MaxBytes: 2048
TraceIgnorePaths: [/healthz, /metrics]
Log:
  Mode: file
  Encoding: plain
  Level: error
  MaxContentLength: 4294967295
  KeepDays: 7
  Stat: false
Telemetry:
  Endpoint: http://127.0.0.1:14268/api/traces
  Sampler: 0.5
  Batcher: otlphttp
  OtlpHeaders:
    X-Api-Key: k1
    lower-case: k2
DevServer:
  Port: 6061
Middlewares:
  Gunzip: false
Signature:
  Expiry: 90m
  PrivateKeys:
    - Fingerprint: fp
      KeyFile: key.pem
Mysql:
  DataSource: root:pw@tcp(127.0.0.1:3306)/action
CacheRedis:
  - Host: 127.0.0.1:6379
    Type: cluster
    PingTimeout: 250ms
  - Host: 127.0.0.1:6380
Auth:
  AccessSecret: s
  AccessExpire: 3600
  VornTokenExpire: 7200
ActionRpc:
  Endpoints: [127.0.0.1:9000, 127.0.0.1:9001]
  App: app
  Token: tok
  NonBlock: true
  Timeout: 1500
  KeepaliveTime: 10s
  Etcd:
    Hosts: [127.0.0.1:2379]
    Key: action.rpc
    CertFile: c.pem
    CertKeyFile: k.pem
    CACertFile: ca.pem
  Middlewares:
    Breaker: false
)";

// Must describe the same record as kFullYaml, down to the order of the lists. A raw string ends at
// the first closing parenthesis followed by a double quote; the DataSource value is fine because a
// slash follows its parenthesis.
const char kFullJson[] = R"({
  "Name": "action-api", "Host": "127.0.0.1", "Port": 8888, "Mode": "dev", "Verbose": true,
  "Timeout": 0, "CpuThreshold": 0, "MaxBytes": 2048, "TraceIgnorePaths": ["/healthz", "/metrics"],
  "Log": {"Mode": "file", "Encoding": "plain", "Level": "error", "MaxContentLength": 4294967295,
          "KeepDays": 7, "Stat": false},
  "Telemetry": {"Endpoint": "http://127.0.0.1:14268/api/traces", "Sampler": 0.5,
                "Batcher": "otlphttp", "OtlpHeaders": {"X-Api-Key": "k1", "lower-case": "k2"}},
  "DevServer": {"Port": 6061},
  "Middlewares": {"Gunzip": false},
  "Signature": {"Expiry": "90m", "PrivateKeys": [{"Fingerprint": "fp", "KeyFile": "key.pem"}]},
  "Mysql": {"DataSource": "root:pw@tcp(127.0.0.1:3306)/action"},
  "CacheRedis": [{"Host": "127.0.0.1:6379", "Type": "cluster", "PingTimeout": "250ms"},
                 {"Host": "127.0.0.1:6380"}],
  "Auth": {"AccessSecret": "s", "AccessExpire": 3600, "VornTokenExpire": 7200},
  "ActionRpc": {"Endpoints": ["127.0.0.1:9000", "127.0.0.1:9001"], "App": "app", "Token": "tok",
                "NonBlock": true, "Timeout": 1500, "KeepaliveTime": "10s",
                "Etcd": {"Hosts": ["127.0.0.1:2379"], "Key": "action.rpc", "CertFile": "c.pem",
                         "CertKeyFile": "k.pem", "CACertFile": "ca.pem"},
                "Middlewares": {"Breaker": false}}
})";

// The order matters more than in the other formats. Plain top-level keys must precede the first
// table header, or they would belong to that table. Each [[CacheRedis]] header appends one
// element, so the cluster node has to come first to match index 0 of the reference.
const char kFullToml[] = R"(
Name = "action-api"
Host = "127.0.0.1"
Port = 8888
Mode = "dev"
Verbose = true
Timeout = 0
CpuThreshold = 0
MaxBytes = 2048
TraceIgnorePaths = ["/healthz", "/metrics"]

[Log]
Mode = "file"
Encoding = "plain"
Level = "error"
MaxContentLength = 4294967295
KeepDays = 7
Stat = false

[Telemetry]
Endpoint = "http://127.0.0.1:14268/api/traces"
Sampler = 0.5
Batcher = "otlphttp"
OtlpHeaders = { X-Api-Key = "k1", lower-case = "k2" }

[DevServer]
Port = 6061

[Middlewares]
Gunzip = false

[Signature]
Expiry = "90m"
PrivateKeys = [{ Fingerprint = "fp", KeyFile = "key.pem" }]

[Mysql]
DataSource = "root:pw@tcp(127.0.0.1:3306)/action"

[[CacheRedis]]
Host = "127.0.0.1:6379"
Type = "cluster"
PingTimeout = "250ms"

[[CacheRedis]]
Host = "127.0.0.1:6380"

[Auth]
AccessSecret = "s"
AccessExpire = 3600
VornTokenExpire = 7200

[ActionRpc]
Endpoints = ["127.0.0.1:9000", "127.0.0.1:9001"]
App = "app"
Token = "tok"
NonBlock = true
Timeout = 1500
KeepaliveTime = "10s"

[ActionRpc.Etcd]
Hosts = ["127.0.0.1:2379"]
Key = "action.rpc"
CertFile = "c.pem"
CertKeyFile = "k.pem"
CACertFile = "ca.pem"

[ActionRpc.Middlewares]
Breaker = false
)";

// Loads the YAML text as the reference, checks parts of it against literals, then demands that the
// other files give an equal record. The literals are needed because a mistake shared by all the
// formats would pass the comparison alone.
TEST(ConfigLoadTest, SameContentInEveryFormat) {
  TempDir dir;
  Config want;
  platform::Error e = Load(dir.Write("full.yaml", kFullYaml), want);
  ASSERT_FALSE(e) << e.Text();

  // Spot checks that the reference itself is right.
  EXPECT_EQ(want.Rest.Service.Mode, "dev");
  // The largest value 32 unsigned bits can hold. NumbersAgreeAcrossFormats has the next one,
  // 4294967296, which must be refused.
  EXPECT_EQ(want.Rest.Service.Log.MaxContentLength, 4294967295u);
  EXPECT_FALSE(want.Rest.Service.Log.Stat);
  EXPECT_EQ(want.Rest.Service.Log.Path, "logs");
  EXPECT_EQ(want.Rest.Service.Telemetry.Sampler, 0.5);
  EXPECT_EQ(want.Rest.Service.Telemetry.OtlpHeaders.at("X-Api-Key"), "k1");
  EXPECT_EQ(want.Rest.Service.DevServer.Port, 6061);
  // The text gives only the port, so the presence of the section is what turns Enabled on; without
  // the section it is false.
  EXPECT_TRUE(want.Rest.Service.DevServer.Enabled);
  EXPECT_EQ(want.Rest.Timeout, 0);
  EXPECT_EQ(want.Rest.CpuThreshold, 0);
  EXPECT_FALSE(want.Rest.Middlewares.Gunzip);
  EXPECT_TRUE(want.Rest.Middlewares.Trace);
  EXPECT_EQ(want.Rest.Signature.Expiry, 90min);
  EXPECT_FALSE(want.Rest.Signature.Strict);
  // An ASSERT, since the lines below index both elements and must not run on a shorter list.
  ASSERT_EQ(want.CacheRedis.size(), 2u);
  EXPECT_EQ(want.CacheRedis[0].Type, "cluster");
  EXPECT_EQ(want.CacheRedis[0].PingTimeout, 250ms);
  // Type, PingTimeout, Weight and NonBlock are all left out for the second node, so these four
  // checks show that defaults are applied to each element and are not taken from the node before
  // it.
  EXPECT_EQ(want.CacheRedis[1].Type, "node");
  EXPECT_EQ(want.CacheRedis[1].PingTimeout, 1s);
  EXPECT_EQ(want.CacheRedis[1].Weight, 100);
  EXPECT_TRUE(want.CacheRedis[1].NonBlock);
  EXPECT_EQ(want.ActionRpc.KeepaliveTime, 10s);
  EXPECT_EQ(want.ActionRpc.Etcd.CACertFile, "ca.pem");
  EXPECT_FALSE(want.ActionRpc.Middlewares.Breaker);
  EXPECT_TRUE(want.ActionRpc.Middlewares.Duration);

  struct Row {
    std::string file;
    std::string content;
  };
  // The last three names differ from the usual ones only in the case of the extension, which must
  // not affect the choice of parser.
  const std::vector<Row> rows = {
      {"full.json", kFullJson}, {"full.toml", kFullToml}, {"full.YML", kFullYaml},
      {"full.Yaml", kFullYaml}, {"FULL.JSON", kFullJson},
  };
  for (const auto& row : rows) {
    Config got;
    e = Load(dir.Write(row.file, row.content), got);
    ASSERT_FALSE(e) << row.file << ": " << e.Text();
    // Compares the whole record, so fields without a spot check above are covered too.
    EXPECT_TRUE(got == want) << row.file;
  }
}

// One value written in each format's own spelling, on top of the same minimal
// file: the formats load equal records, or fail with the same text.
TEST(ConfigLoadTest, NumbersAgreeAcrossFormats) {
  // Port is missing from all three bases because each row supplies its own; a row without it would
  // fail on the unset field and not on the number it is meant to test.
  const std::string yaml_base =
      "Name: svc\nMysql: {DataSource: d}\nCacheRedis: []\n"
      "Auth: {AccessSecret: s, AccessExpire: 1, VornTokenExpire: 2}\nActionRpc: {Target: t}\n";
  // Holds members only, without the outer braces, because the loop puts the row's members in front
  // and wraps the result.
  const std::string json_base =
      "\"Name\": \"svc\", \"Mysql\": {\"DataSource\": \"d\"}, \"CacheRedis\": [], \"Auth\": "
      "{\"AccessSecret\": \"s\", \"AccessExpire\": 1, \"VornTokenExpire\": 2}, \"ActionRpc\": "
      "{\"Target\": \"t\"}";
  // Uses inline tables and no [table] headers. It is placed after the row's lines, so a header in
  // a row would swallow these keys; rows have to write their sections inline too.
  const std::string toml_base =
      "Name = \"svc\"\nMysql = { DataSource = \"d\" }\nCacheRedis = []\n"
      "Auth = { AccessSecret = \"s\", AccessExpire = 1, VornTokenExpire = 2 }\n"
      "ActionRpc = { Target = \"t\" }\n";
  struct Row {
    std::string name;
    std::string yaml;  // the extra lines of each format; "" where it cannot say it
    std::string json;
    std::string toml;
    std::string want;  // the error, or "" when every format loads the same record
  };
  // An integer field refuses a float by its spelling, even when the value is whole: 18096.0 fails
  // and the error repeats it as written. In the row with every base, 0x22B8 is 8888, the octal 010
  // is 8, 0b100 is 4 and +1_000 is 1000; JSON lacks these forms and gives the plain decimals. The
  // row with the surrogate escape expects a lone surrogate to become U+FFFD, which the TOML text
  // writes directly.
  const std::vector<Row> rows = {
      {"a float for an integer field", "Port: 18096.0\n", "\"Port\": 18096.0", "Port = 18096.0\n",
       "strconv.ParseInt: parsing \"18096.0\": invalid syntax"},
      {"a negative zero float", "Port: -0.0\n", "\"Port\": -0.0", "Port = -0.0\n",
       "strconv.ParseInt: parsing \"-0.0\": invalid syntax"},
      {"an exponent for an integer field", "Port: 1.5e+3\n", "\"Port\": 1.5e+3", "Port = 1.5e+3\n",
       "strconv.ParseInt: parsing \"1.5e+3\": invalid syntax"},
      {"a capital exponent", "Port: 1.5E+3\n", "\"Port\": 1.5E+3", "Port = 1.5E+3\n",
       "strconv.ParseInt: parsing \"1.5E+3\": invalid syntax"},
      {"too wide for 32 bits", "Port: 1\nLog: {MaxContentLength: 4294967296}\n",
       "\"Port\": 1, \"Log\": {\"MaxContentLength\": 4294967296}",
       "Port = 1\nLog = { MaxContentLength = 4294967296 }\n",
       "parsing \"4294967296\" as uint32: value out of range"},
      {"a number for a text field", "Port: 1\nHost: 1.5\n", "\"Port\": 1, \"Host\": 1.5",
       "Port = 1\nHost = 1.5\n",
       "type mismatch for field \"host\", expect \"string\", actual \"string\""},
      {"infinity for a number field", "Port: 1\nTelemetry: {Sampler: .inf}\n", "",
       "Port = 1\nTelemetry = { Sampler = inf }\n",
       "type mismatch for field \"telemetry.sampler\""},
      {"integers in every base", "Port: 0x22B8\nMaxConns: 010\nMaxBytes: 0b100\nTimeout: +1_000\n",
       "\"Port\": 8888, \"MaxConns\": 8, \"MaxBytes\": 4, \"Timeout\": 1000",
       "Port = 0x22B8\nMaxConns = 0o10\nMaxBytes = 0b100\nTimeout = +1_000\n", ""},
      {"floats for a float field", "Port: 1\nTelemetry: {Sampler: 0.25e+0}\n",
       "\"Port\": 1, \"Telemetry\": {\"Sampler\": 0.25e+0}",
       "Port = 1\nTelemetry = { Sampler = 0.25e+0 }\n", ""},
      {"a float with separators", "Port: 1\nTelemetry: {Sampler: 0.25}\n",
       "\"Port\": 1, \"Telemetry\": {\"Sampler\": 0.25}",
       "Port = 1\nTelemetry = { Sampler = 0.2_5 }\n", ""},
      {"infinity for a text field", "Port: 1\nHost: .inf\n", "", "Port = 1\nHost = inf\n", ""},
      {"a surrogate escape", "Port: 1\nHost: \"\\ud800\"\n", "", "Port = 1\nHost = \"\\uFFFD\"\n",
       ""},
  };
  TempDir dir;
  for (const auto& row : rows) {
    struct Form {
      std::string file;
      std::string content;
    };
    // Holds only the formats the row can be written in, in the order YAML, JSON, TOML. Each row
    // has a YAML form, so the YAML record is the one the others are compared with.
    std::vector<Form> forms;
    if (!row.yaml.empty()) forms.push_back({"a.yaml", yaml_base + row.yaml});
    // The row's members are followed by a comma and the base, so `row.json` itself must not end in
    // a comma.
    if (!row.json.empty()) forms.push_back({"a.json", "{" + row.json + ", " + json_base + "}"});
    if (!row.toml.empty()) forms.push_back({"a.toml", row.toml + toml_base});
    Config first;
    for (size_t i = 0; i < forms.size(); ++i) {
      Config got;
      std::string err = Load(dir.Write(forms[i].file, forms[i].content), got).Text();
      // Serves both kinds of row: for an empty `want` it demands that the load succeeds.
      EXPECT_EQ(err, row.want) << row.name << " (" << forms[i].file << ")";
      if (i == 0) {
        first = got;
      } else if (row.want.empty()) {
        // Records are compared only for rows that should load. After an expected failure just the
        // error text counts, not what the record holds.
        EXPECT_TRUE(got == first) << row.name << " (" << forms[i].file << ")";
      }
    }
  }
}

// Rows here must load without error; what they prove is in the function that inspects the record.
// Texts that must be refused belong in FailuresNameTheFieldExactly.
TEST(ConfigLoadTest, EdgeCases) {
  TempDir dir;
  struct Row {
    std::string name;
    std::string file;
    std::string content;
    // Runs only after a successful load. An ASSERT inside it leaves just this function, so the
    // rows that follow are still tried.
    std::function<void(const Config&)> check;
  };
  const std::vector<Row> rows = {
      {"port in lower case", "a.yaml", Minimal({"Port"}, "port: 8888\n"),
       [](const Config& c) { EXPECT_EQ(c.Rest.Port, 8888); }},
      {"port in upper case", "a.yaml", Minimal({"Port"}, "PORT: 8888\n"),
       [](const Config& c) { EXPECT_EQ(c.Rest.Port, 8888); }},
      {"sections and their members in any case", "a.yaml",
       Minimal({"Mysql"},
               "MYSQL: {datasource: d}\nlog: {MODE: file}\ntelemetry: {BATCHER: zipkin}\n"),
       [](const Config& c) {
         EXPECT_EQ(c.Mysql.DataSource, "d");
         EXPECT_EQ(c.Rest.Service.Log.Mode, "file");
         EXPECT_EQ(c.Rest.Service.Telemetry.Batcher, "zipkin");
       }},
      {"DevServer absent keeps zeros", "a.yaml", Minimal(),
       [](const Config& c) {
         EXPECT_FALSE(c.Rest.Service.DevServer.Enabled);
         EXPECT_EQ(c.Rest.Service.DevServer.Port, 0);
       }},
      {"DevServer empty takes defaults", "a.yaml", Minimal({}, "DevServer: {}\n"),
       [](const Config& c) {
         // Given by position, in the order the members are declared. Compare the row above, where
         // the absent section leaves Enabled false and the port 0.
         const DevServerConf want{true, "", 6060, "/metrics", "/healthz", true, true};
         EXPECT_EQ(c.Rest.Service.DevServer, want);
       }},
      {"Telemetry absent keeps zeros", "a.yaml", Minimal(),
       [](const Config& c) {
         EXPECT_EQ(c.Rest.Service.Telemetry.Sampler, 0.0);
         EXPECT_EQ(c.Rest.Service.Telemetry.Batcher, "");
       }},
      {"Telemetry empty takes defaults", "a.yaml", Minimal({}, "Telemetry: {}\n"),
       [](const Config& c) {
         EXPECT_EQ(c.Rest.Service.Telemetry.Sampler, 1.0);
         EXPECT_EQ(c.Rest.Service.Telemetry.Batcher, "jaeger");
       }},
      {"Prometheus empty takes defaults", "a.yaml", Minimal({}, "Prometheus: {}\n"),
       [](const Config& c) {
         EXPECT_EQ(c.Rest.Service.Prometheus.Port, 9101);
         EXPECT_EQ(c.Rest.Service.Prometheus.Path, "/metrics");
       }},
      {"Verbose yes in yaml", "a.yaml", Minimal({}, "Verbose: yes\n"),
       [](const Config& c) { EXPECT_TRUE(c.Rest.Verbose); }},
      {"Verbose on in yaml", "a.yaml", Minimal({}, "Verbose: On\n"),
       [](const Config& c) { EXPECT_TRUE(c.Rest.Verbose); }},
      {"KeepaliveTime 10s", "a.yaml", Minimal({"ActionRpc"}, "ActionRpc: {KeepaliveTime: 10s}\n"),
       [](const Config& c) { EXPECT_EQ(c.ActionRpc.KeepaliveTime, 10s); }},
      {"KeepaliveTime 10 is nanoseconds", "a.yaml",
       Minimal({"ActionRpc"}, "ActionRpc: {KeepaliveTime: 10}\n"),
       [](const Config& c) { EXPECT_EQ(c.ActionRpc.KeepaliveTime, 10ns); }},
      {"Timeout 0", "a.yaml", Minimal({}, "Timeout: 0\n"),
       [](const Config& c) { EXPECT_EQ(c.Rest.Timeout, 0); }},
      {"octal and hex numbers", "a.yaml", Minimal({"Port"}, "Port: 0x22B8\nMaxConns: 010\n"),
       [](const Config& c) {
         EXPECT_EQ(c.Rest.Port, 8888);
         // A leading zero means octal in YAML 1.1, so 010 is 8 and not 10.
         EXPECT_EQ(c.Rest.MaxConns, 8);
       }},
      {"json with text after the closing brace", "a.json",
       "{\"Name\": \"n\", \"Port\": 1, \"Mysql\": {\"DataSource\": \"d\"}, \"CacheRedis\": [],"
       " \"Auth\": {\"AccessSecret\": \"s\", \"AccessExpire\": 1, \"VornTokenExpire\": 2}}"
       "\n{\"Port\": 2} and more",
       [](const Config& c) { EXPECT_EQ(c.Rest.Port, 1); }},
      {"top-level etcd stands in", "a.yaml",
       Minimal({"ActionRpc"}, "etcd:\n  hosts: [127.0.0.1:2379]\n  key: action.rpc\n"),
       [](const Config& c) {
         // The whole ActionRpc section is missing here, yet its etcd part is filled from the
         // top-level one. Inherited keys must be in lower case: "ETCD" is ignored in a row below,
         // and a failure row shows that "Hosts" under "etcd" is not taken either. Ordinary keys
         // match in any case.
         EXPECT_EQ(c.ActionRpc.Etcd.Hosts, std::vector<std::string>{"127.0.0.1:2379"});
         EXPECT_EQ(c.ActionRpc.Etcd.Key, "action.rpc");
       }},
      {"top-level etcd merges, ActionRpc members win", "a.yaml",
       Minimal({"ActionRpc"},
               "etcd: {hosts: [h1], key: outer, user: u}\nActionRpc: {Etcd: {Key: inner}}\n"),
       [](const Config& c) {
         // The merge goes member by member: hosts and user come from the outer section, while the
         // key "inner" replaces "outer". An inner section with only a Key is therefore complete as
         // long as the outer one has the hosts.
         EXPECT_EQ(c.ActionRpc.Etcd.Hosts, std::vector<std::string>{"h1"});
         EXPECT_EQ(c.ActionRpc.Etcd.Key, "inner");
         EXPECT_EQ(c.ActionRpc.Etcd.User, "u");
       }},
      {"top-level etcd with capitals is ignored", "a.yaml", Minimal({}, "ETCD: {hosts: [h]}\n"),
       [](const Config& c) { EXPECT_EQ(c.ActionRpc.Etcd, EtcdConf{}); }},
      {"OtlpHeaders keys keep their case", "a.yaml",
       Minimal({}, "telemetry:\n  otlpheaders:\n    X-Api-Key: a\n    x-lower: b\n"),
       [](const Config& c) {
         // The keys of this map are data and not field names, so they keep their spelling even
         // though the section and field around them are matched in any case.
         const std::map<std::string, std::string> want{{"X-Api-Key", "a"}, {"x-lower", "b"}};
         EXPECT_EQ(c.Rest.Service.Telemetry.OtlpHeaders, want);
       }},
      {"yaml merge keys between sections", "a.yaml",
       Minimal({"CacheRedis"},
               "node: &node {Type: cluster, Weight: 5}\n"
               "CacheRedis:\n  - {<<: *node, Host: a}\n  - {<<: *node, Host: b, Weight: 7}\n"),
       [](const Config& c) {
         ASSERT_EQ(c.CacheRedis.size(), 2u);
         EXPECT_EQ(c.CacheRedis[0].Type, "cluster");
         // Comes from the merged anchor and not from the default of 100. The second node writes
         // its own Weight of 7, which wins over the merged 5.
         EXPECT_EQ(c.CacheRedis[0].Weight, 5);
         EXPECT_EQ(c.CacheRedis[1].Host, "b");
         EXPECT_EQ(c.CacheRedis[1].Weight, 7);
       }},
      {"environment is not expanded", "a.yaml",
       Minimal({"Mysql"}, "Mysql: {DataSource: \"${MYSQL_DSN}\"}\n"),
       [](const Config& c) { EXPECT_EQ(c.Mysql.DataSource, "${MYSQL_DSN}"); }},
      {"unknown keys are ignored at every level", "a.yaml",
       Minimal({}, "Unknown: 1\nLog: {Colour: red}\nDevServer: {Extra: [1]}\n"),
       [](const Config& c) { EXPECT_EQ(c.Rest.Service.DevServer.Port, 6060); }},
      {"YAML 1.1 floats need a dot and a signed exponent", "a.yaml",
       Minimal({"Name", "ActionRpc"},
               "Name: 1e3\nHost: 7E5\nActionRpc: {Target: 1.5e3, App: 1.5e-3x}\n"),
       [](const Config& c) {
         // Without a dot or a signed exponent these are plain text in YAML 1.1 and fit a string
         // field. The spelling 1.5e+3 is a float and is refused for Name in the failure rows.
         EXPECT_EQ(c.Rest.Service.Name, "1e3");
         EXPECT_EQ(c.Rest.Host, "7E5");
         EXPECT_EQ(c.ActionRpc.Target, "1.5e3");
         EXPECT_EQ(c.ActionRpc.App, "1.5e-3x");
       }},
      {"YAML 1.1 numbers of every form", "a.yaml",
       Minimal({"Port"},
               "Port: 2:28:08\nMaxConns: 0_\nMaxBytes: 0x_1_0\nTelemetry: {Sampler: 0:00.5}\n"),
       [](const Config& c) {
         // Base 60: 2 times 3600 plus 28 times 60 plus 8 is 8888.
         EXPECT_EQ(c.Rest.Port, 8888);
         // The digit separator alone after the zero still makes an integer. As the default is
         // 10000, a 0 shows that the value was really read.
         EXPECT_EQ(c.Rest.MaxConns, 0);
         EXPECT_EQ(c.Rest.MaxBytes, 16);
         EXPECT_EQ(c.Rest.Service.Telemetry.Sampler, 0.5);
       }},
      {"long base 10 integers in unknown keys", "a.yaml",
       Minimal({}, "Unknown: " + std::string(300, '7') + "\n"),
       [](const Config& c) { EXPECT_EQ(c.Rest.Port, 8888); }},
      {"the example file's anchors and merges", "a.yaml",
       Minimal({"CacheRedis"}, "redis: &r {Type: node, Pass: p}\nCacheRedis:\n" +
                                   Repeat("  - {<<: *r, Host: h}\n", 100)),
       [](const Config& c) { EXPECT_EQ(c.CacheRedis.size(), 100u); }},
      {"a surrogate escape", "a.yaml", Minimal({"Name"}, "Name: \"svc\\udc00\"\n"),
       [](const Config& c) { EXPECT_EQ(c.Rest.Service.Name, "svc\xEF\xBF\xBD"); }},
      {"CpuThreshold bounds", "a.yaml", Minimal({}, "CpuThreshold: 1000\n"),
       [](const Config& c) { EXPECT_EQ(c.Rest.CpuThreshold, 1000); }},
  };
  for (const auto& row : rows) {
    Config cfg;
    platform::Error e = Load(dir.Write(row.file, row.content), cfg);
    // Ends the whole test at the first row that does not load, so the rows after it are not tried
    // until that one is mended.
    ASSERT_FALSE(e) << row.name << ": " << e.Text();
    // Must come before the check: the checks carry no row name of their own, and this adds it to
    // the failures they report.
    SCOPED_TRACE(row.name);
    row.check(cfg);
  }
}

// The service's own loader fills the names other keys decide, keeps names
// that are given, and reports the file's error unchanged.
TEST(ConfigLoadTest, ServiceLoaderFillsDerivedNames) {
  struct Row {
    std::string extra;
    std::string log_name;
    std::string telemetry_name;
  };
  // The four combinations of the two names given or left out. They show that each is filled on its
  // own: a given log name does not become the telemetry name, nor the other way round.
  const std::vector<Row> rows = {
      {"", "action-api", "action-api"},
      {"Log:\n  ServiceName: audit\n", "audit", "action-api"},
      {"Telemetry:\n  Name: tracer\n", "action-api", "tracer"},
      {"Log:\n  ServiceName: audit\nTelemetry:\n  Name: tracer\n", "audit", "tracer"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    // The namespace is needed here. A bare Load with only a path would find the platform function
    // named in the using-declaration, which also takes the record to fill.
    auto loaded = config::Load(dir.Write("c.yaml", Minimal({}, row.extra)));
    ASSERT_TRUE(loaded.ok()) << row.extra << loaded.error().Text();
    // The first star takes the value out of the result and the second follows the pointer it
    // holds. The reference is valid only while `loaded` lives, and only because ok() was checked
    // first.
    const Config& c = **loaded;
    EXPECT_EQ(c.Rest.Service.Log.ServiceName, row.log_name) << row.extra;
    EXPECT_EQ(c.Rest.Service.Telemetry.Name, row.telemetry_name) << row.extra;
  }

  TempDir dir;
  const std::string path = dir.Write("c.yaml", Minimal({"Name"}));
  Config plain;
  // The plain loader's error is the yardstick, so this part holds whatever the wording is; the
  // wording itself is pinned in FailuresNameTheFieldExactly.
  platform::Error want = Load(path, plain);
  // An Error converts to true when it holds a failure. This makes sure the file without a Name
  // really fails before the two texts are compared.
  ASSERT_TRUE(want);
  auto loaded = config::Load(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Text(), want.Text());
}

TEST(ConfigLoadTest, ShapeHasNoConflictingKeys) {
  // Works on the described shape alone, with no file loaded. The members of Rest and its Service
  // are read from the top level of the file, beside Mysql and Auth, so a member added to one of
  // them can meet a key that already exists there. Comparing the text and not just the truth value
  // puts the conflict into the failure message.
  EXPECT_EQ(platform::config::CheckKeyConflicts(Config::Describe()).Text(), "");
}

}  // namespace
}  // namespace config
