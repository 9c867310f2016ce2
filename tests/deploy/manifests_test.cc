// deploy/kubernetes: every manifest parses; names, ports, labels, selectors,
// the ServiceAccount and the discovery target agree; and each service's
// configuration, joined from its ConfigMap and the Secret as the container
// command does, loads through the service's own loader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/action/api/internal/config/config.h"
#include "cmd/action/rpc/server/config.h"
#include "platform/discovery/k8s.h"
#include "platform/discovery/source.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
// Has to be defined before kDir, which is built from it; within one source file such globals are
// initialized in the order they are written.
const std::string kSource = ACTION_SOURCE_DIR;
const std::string kDir = kSource + "/deploy/kubernetes";

// The key leaves out the namespace, so two objects of the same kind and name collide even if their
// namespaces differ.
struct Manifests {
  std::map<std::string, YAML::Node> by_kind_name;  // "Kind/name"
  std::vector<std::string> files;
  // Reports a missing object as a non-fatal failure and goes on with an empty node. Reading a
  // value below that node with as<>() throws, which GoogleTest also reports as a failure. A found
  // reference is valid only while this Manifests lives.
  const YAML::Node& Get(const std::string& kind, const std::string& name) const {
    auto it = by_kind_name.find(kind + "/" + name);
    if (it == by_kind_name.end()) {
      ADD_FAILURE() << "no " << kind << "/" << name;
      // Static so that the returned reference does not dangle.
      static YAML::Node none;
      return none;
    }
    return it->second;
  }
};

// Reads the directory itself, not its subdirectories. A file that does not parse makes yaml-cpp
// throw, which fails the calling test; this is how parsing is checked.
Manifests LoadAll() {
  Manifests m;
  for (const auto& e : fs::directory_iterator(kDir)) {
    if (e.path().extension() != ".yaml") continue;
    m.files.push_back(e.path().filename());
    for (const YAML::Node& doc : YAML::LoadAllFromFile(e.path())) {
      // A stray "---" separator yields an empty document, which has no kind to read.
      if (!doc || doc.IsNull()) continue;
      std::string key =
          doc["kind"].as<std::string>() + "/" + doc["metadata"]["name"].as<std::string>();
      // Counted before the insertion below, which would otherwise hide the duplicate by letting
      // the later document take the key.
      EXPECT_EQ(m.by_kind_name.count(key), 0u) << key << " defined twice";
      m.by_kind_name[key] = doc;
    }
  }
  return m;
}

// The labels a selector asks for are all on the pod template.
void ExpectSelects(const YAML::Node& selector, const YAML::Node& labels) {
  // ASSERT leaves only this helper, not the calling test, which goes on with its other checks.
  ASSERT_TRUE(selector.IsMap());
  // An empty selector would pass the loop below without checking anything.
  ASSERT_GT(selector.size(), 0u);
  // Checked in one direction only: the pod template may carry more labels than the selector asks
  // for.
  for (const auto& kv : selector) {
    ASSERT_TRUE(labels[kv.first.as<std::string>()]) << kv.first.as<std::string>();
    EXPECT_EQ(labels[kv.first.as<std::string>()].as<std::string>(), kv.second.as<std::string>());
  }
}

// The file the container assembles: the command's "cat A B > C" with A from
// the ConfigMap's volume and B from the Secret's, written to a temp file.
std::string Assemble(const Manifests& m, const YAML::Node& deployment, const std::string& name) {
  const YAML::Node pod = deployment["spec"]["template"]["spec"];
  const YAML::Node c = pod["containers"][0];
  // The whole shell line is expected in the first argument of the first container; other
  // containers and arguments are not looked at.
  std::string cmd = c["args"][0].as<std::string>();
  std::map<std::string, YAML::Node> mounts;  // mount path -> the volume's source object
  // Joins mounts to volumes by volume name. Volumes of other kinds get no entry, so a cat source
  // on one of them is reported below.
  for (const auto& vm : c["volumeMounts"]) {
    for (const auto& v : pod["volumes"]) {
      if (v["name"].as<std::string>() != vm["name"].as<std::string>()) continue;
      if (v["configMap"]) {
        mounts[vm["mountPath"].as<std::string>()] =
            m.Get("ConfigMap", v["configMap"]["name"].as<std::string>())["data"];
      } else if (v["secret"]) {
        // stringData holds plain text, whereas a Secret's data field would be base64 and could not
        // be joined as it stands.
        mounts[vm["mountPath"].as<std::string>()] =
            m.Get("Secret", v["secret"]["secretName"].as<std::string>())["stringData"];
      }
    }
  }
  std::istringstream words(cmd);
  std::string word, joined;
  words >> word;
  EXPECT_EQ(word, "cat");
  int parts = 0;
  // Stops after consuming ">", so the next word read is the output file. Splitting is by
  // whitespace only; shell quoting is not understood.
  while (words >> word && word != ">") {
    // The last slash parts the mount path from the key: /etc/app/base.yaml gives /etc/app and
    // base.yaml. A word without a slash is looked up whole.
    auto slash = word.rfind('/');
    auto it = mounts.find(word.substr(0, slash));
    if (it == mounts.end()) {
      ADD_FAILURE() << word << " is on no ConfigMap or Secret volume";
      continue;
    }
    YAML::Node file = it->second[word.substr(slash + 1)];
    if (!file) {
      ADD_FAILURE() << word << ": no such key in its volume's object";
      continue;
    }
    // Joined without a separator, as cat does: if the first part lacks a final newline, its last
    // line runs into the first line of the second.
    joined += file.as<std::string>();
    ++parts;
  }
  EXPECT_EQ(parts, 2);
  std::string out_file;
  words >> out_file;
  // The service must be started on the very file that cat wrote.
  EXPECT_THAT(cmd, HasSubstr("exec " + name + " -f " + out_file));
  std::string path = ::testing::TempDir() + "/" + name + ".yaml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a loader opens it.
  std::ofstream(path) << joined;
  return path;
}

int PortOf(const std::string& host_port) {
  return std::stoi(host_port.substr(host_port.rfind(':') + 1));
}

// Top level only; values, nesting and order play no part in the comparison.
std::set<std::string> TopKeys(const YAML::Node& n) {
  std::set<std::string> keys;
  for (const auto& kv : n) keys.insert(kv.first.as<std::string>());
  return keys;
}

TEST(DeployManifests, AllParseAndLiveInOneNamespace) {
  Manifests m = LoadAll();
  // Lower bounds, so manifests can be added freely, while an empty or half-read directory cannot
  // pass the loop below unnoticed.
  EXPECT_GE(m.files.size(), 5u);
  ASSERT_GE(m.by_kind_name.size(), 11u);
  for (const auto& [key, doc] : m.by_kind_name) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(doc["apiVersion"]);
    // A Namespace object is itself cluster-scoped, so its own name is checked. Any other kind must
    // state the namespace, so adding a cluster-scoped kind would need another exception here.
    if (doc["kind"].as<std::string>() == "Namespace") {
      EXPECT_EQ(doc["metadata"]["name"].as<std::string>(), "action-log");
    } else {
      ASSERT_TRUE(doc["metadata"]["namespace"]);
      EXPECT_EQ(doc["metadata"]["namespace"].as<std::string>(), "action-log");
    }
  }
}

TEST(DeployManifests, ServicesSelectTheirPodsOnTheirContainerPorts) {
  Manifests m = LoadAll();
  struct Row {
    std::string name;
    int port;
    bool headless;
  };
  // One port number per service must hold along the whole chain: Service port, targetPort,
  // containerPort and both probes.
  const Row rows[] = {{"action-rpc", 8080, true}, {"action-api", 8888, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const YAML::Node& d = m.Get("Deployment", r.name);
    const YAML::Node& s = m.Get("Service", r.name);
    const YAML::Node labels = d["spec"]["template"]["metadata"]["labels"];
    ExpectSelects(d["spec"]["selector"]["matchLabels"], labels);
    ExpectSelects(s["spec"]["selector"], labels);
    // The first operand guards the read: a Service without clusterIP counts as not headless
    // instead of throwing.
    EXPECT_EQ(s["spec"]["clusterIP"] && s["spec"]["clusterIP"].as<std::string>() == "None",
              r.headless);
    EXPECT_EQ(s["spec"]["ports"][0]["port"].as<int>(), r.port);
    EXPECT_EQ(s["spec"]["ports"][0]["targetPort"].as<int>(), r.port);
    const YAML::Node c = d["spec"]["template"]["spec"]["containers"][0];
    EXPECT_EQ(c["ports"][0]["containerPort"].as<int>(), r.port);
    for (const char* probe : {"readinessProbe", "livenessProbe"}) {
      ASSERT_TRUE(c[probe]) << probe;
      EXPECT_EQ(c[probe]["tcpSocket"]["port"].as<int>(), r.port) << probe;
    }
  }
}

TEST(DeployManifests, ApiMayOnlyReadAndWatchEndpoints) {
  Manifests m = LoadAll();
  const YAML::Node& d = m.Get("Deployment", "action-api");
  std::string sa = d["spec"]["template"]["spec"]["serviceAccountName"].as<std::string>();
  // Called only for its check: it fails the test if the Deployment names an account that no
  // manifest defines.
  m.Get("ServiceAccount", sa);
  const YAML::Node& rb = m.Get("RoleBinding", "action-api-endpoints-reader");
  EXPECT_EQ(rb["subjects"][0]["kind"].as<std::string>(), "ServiceAccount");
  EXPECT_EQ(rb["subjects"][0]["name"].as<std::string>(), sa);
  EXPECT_EQ(rb["subjects"][0]["namespace"].as<std::string>(), "action-log");
  EXPECT_EQ(rb["roleRef"]["kind"].as<std::string>(), "Role");
  const YAML::Node& role = m.Get("Role", rb["roleRef"]["name"].as<std::string>());
  // Exactly one rule, so a second one cannot grant more beside the one checked below.
  ASSERT_EQ(role["rules"].size(), 1u);
  const YAML::Node rule = role["rules"][0];
  EXPECT_EQ(rule["apiGroups"][0].as<std::string>(), "");
  EXPECT_EQ(rule["resources"].as<std::vector<std::string>>(),
            std::vector<std::string>{"endpoints"});
  // Compared as a whole list, so an extra verb fails, and so does the same set in another order.
  EXPECT_EQ(rule["verbs"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"get", "list", "watch"}));
}

TEST(DeployManifests, ApiConfigLoadsAndTargetsTheRpcService) {
  Manifests m = LoadAll();
  std::string path = Assemble(m, m.Get("Deployment", "action-api"), "action-api");
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  // The first star opens the result, the second the pointer it holds. The reference stays valid
  // only as long as loaded does.
  const config::Config& c = **loaded;
  EXPECT_EQ(c.Rest.Host, "0.0.0.0");
  EXPECT_EQ(c.Rest.Port, m.Get("Service", "action-api")["spec"]["ports"][0]["port"].as<int>());
  EXPECT_THAT(c.Mysql.DataSource, HasSubstr("REPLACE-ME"));  // a placeholder, never a password

  // The target names the headless Service, its namespace and its port.
  const YAML::Node& rpc = m.Get("Service", "action-rpc");
  // No fixed endpoints may be set beside the discovery target checked next.
  EXPECT_TRUE(c.ActionRpc.Endpoints.empty());
  auto t =
      platform::discovery::ParseK8sTarget(platform::discovery::ParseTarget(c.ActionRpc.Target));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(platform::discovery::ParseTarget(c.ActionRpc.Target).scheme, "k8s");
  EXPECT_EQ(t->ns, rpc["metadata"]["namespace"].as<std::string>());
  EXPECT_EQ(t->service, rpc["metadata"]["name"].as<std::string>());
  EXPECT_EQ(t->port, rpc["spec"]["ports"][0]["port"].as<int>());

  // The same keys as the example configuration.
  EXPECT_EQ(TopKeys(YAML::LoadFile(path)),
            TopKeys(YAML::LoadFile(kSource + "/cmd/action/api/etc/action-api.yaml")));
}

TEST(DeployManifests, RpcConfigLoadsAndListensOnTheServicePort) {
  Manifests m = LoadAll();
  std::string path = Assemble(m, m.Get("Deployment", "action-rpc"), "action-rpc");
  auto loaded = actionserver::LoadConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  // Everything before the last colon is the host. It has to be the wildcard address, since a
  // loopback one could not be reached from other pods.
  EXPECT_EQ((*loaded)->ListenOn.substr(0, (*loaded)->ListenOn.rfind(':')), "0.0.0.0");
  EXPECT_EQ(PortOf((*loaded)->ListenOn),
            m.Get("Service", "action-rpc")["spec"]["ports"][0]["port"].as<int>());
  // Only the key names must match the example, so a setting added to one file and forgotten in the
  // other shows up here while values may differ.
  EXPECT_EQ(TopKeys(YAML::LoadFile(path)),
            TopKeys(YAML::LoadFile(kSource + "/cmd/action/rpc/server/etc/action-rpc.yaml")));
}

}  // namespace
