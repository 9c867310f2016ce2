// The example configuration files, loaded through the services' own loaders,
// so that they never rot; and the promises scripts/run.sh relies on: both
// services reach the one database the launcher creates, and the API calls
// the action service where it listens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/action/api/internal/config/config.h"
#include "cmd/action/rpc/server/config.h"
#include "platform/sql/dsn.h"

namespace {

const std::string kSource = ACTION_SOURCE_DIR;

TEST(ExampleConfigsTest, ApiExampleLoadsAndPointsAtTheLocalSystem) {
  auto loaded = config::Load(kSource + "/cmd/action/api/etc/action-api.yaml");
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  const config::Config& c = **loaded;
  EXPECT_EQ(c.Rest.Host, "127.0.0.1");
  EXPECT_EQ(c.Rest.Port, 8888);

  auto dsn = platform::sql::ParseDataSource(c.Mysql.DataSource);
  ASSERT_TRUE(dsn.ok()) << dsn.error().Text();
  // The launcher's user and database.
  EXPECT_EQ(dsn->user, "action");
  EXPECT_EQ(dsn->database, "action");
  EXPECT_FALSE(dsn->password.empty());
  EXPECT_EQ(dsn->net, "tcp");
  EXPECT_EQ(dsn->address, "127.0.0.1:3306");

  // The API waits for the action service, which run.sh starts first.
  EXPECT_EQ(c.ActionRpc.Endpoints, std::vector<std::string>{"127.0.0.1:8080"});
  EXPECT_FALSE(c.ActionRpc.NonBlock);
  EXPECT_TRUE(c.ActionRpc.Target.empty());
  EXPECT_TRUE(c.ActionRpc.Etcd.Hosts.empty());
}

TEST(ExampleConfigsTest, RpcExampleLoadsAndAgreesWithTheApiExample) {
  auto rpc = actionserver::LoadConfig(kSource + "/cmd/action/rpc/server/etc/action-rpc.yaml");
  ASSERT_TRUE(rpc.ok()) << rpc.error().Text();
  auto api = config::Load(kSource + "/cmd/action/api/etc/action-api.yaml");
  ASSERT_TRUE(api.ok()) << api.error().Text();

  // The API calls the action service where it listens, on loopback.
  EXPECT_EQ((*rpc)->ListenOn, "127.0.0.1:8080");
  EXPECT_EQ((*api)->ActionRpc.Endpoints, std::vector<std::string>{(*rpc)->ListenOn});
  EXPECT_FALSE((*rpc)->Etcd.has_value());

  // Both reach the same database as the same user; parameters may differ.
  auto rpc_dsn = platform::sql::ParseDataSource((*rpc)->Mysql.DataSource);
  ASSERT_TRUE(rpc_dsn.ok()) << rpc_dsn.error().Text();
  auto api_dsn = platform::sql::ParseDataSource((*api)->Mysql.DataSource);
  ASSERT_TRUE(api_dsn.ok()) << api_dsn.error().Text();
  EXPECT_EQ(rpc_dsn->user, api_dsn->user);
  EXPECT_EQ(rpc_dsn->password, api_dsn->password);
  EXPECT_EQ(rpc_dsn->net, api_dsn->net);
  EXPECT_EQ(rpc_dsn->address, api_dsn->address);
  EXPECT_EQ(rpc_dsn->database, api_dsn->database);
}

}  // namespace
