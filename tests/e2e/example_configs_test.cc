// The example configuration files, loaded through the services' own loaders,
// so that they never rot; and the promises scripts/run.sh relies on: both
// services reach the one database the launcher creates, and the API calls
// the action service where it listens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/action/api/internal/config/config.h"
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

}  // namespace
