// The schema's numbered changes against a real MariaDB: a database made
// before a change is brought up to date once, and the change does what it
// says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/mariadb.h"

namespace {

const std::string kMigrations = ACTION_MIGRATIONS_DIR;

// The table as it was before identifiers compared exactly.
const char* kOldTable =
    "CREATE TABLE `action` (`id` VARCHAR(64) NOT NULL, `subject_id` VARCHAR(255) NULL, "
    "`subject_name` VARCHAR(255) NULL, `subject_description` TEXT NULL, `subject_type` "
    "VARCHAR(255) NULL, `ip` VARCHAR(64) NULL, `subject_action` VARCHAR(255) NULL, `object_id` "
    "VARCHAR(255) NULL, `object_name` VARCHAR(255) NULL, `object_description` TEXT NULL, "
    "`request_url` TEXT NULL, `execute_date` VARCHAR(64) NULL, `data` MEDIUMTEXT NULL, PRIMARY "
    "KEY (`id`), KEY `idx_action_ip` (`ip`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
    "COLLATE=utf8mb4_unicode_ci";

std::vector<std::string> Rows(const testsupport::MariaDb& db, const std::string& sql) {
  std::vector<std::string> rows;
  std::string error;
  EXPECT_TRUE(db.Admin("USE `action`; " + sql, &rows, &error)) << sql << ": " << error;
  return rows;
}

TEST(SchemaChanges, AnOldDatabaseIsBroughtUpToDateOnce) {
  std::string error;
  auto db = testsupport::MariaDb::Start({}, &error);
  ASSERT_NE(db, nullptr) << error;
  Rows(*db, std::string(kOldTable) +
                "; INSERT INTO `action` (`id`, `ip`, `subject_name`) VALUES ('a-normal', "
                "'10.9.9.9', 'Alice')");
  // The old rule: case and trailing blanks did not count.
  EXPECT_EQ(Rows(*db, "SELECT `id` FROM `action` WHERE `id` = 'A-NORMAL '"),
            std::vector<std::string>{"a-normal"});

  std::vector<std::string> applied;
  ASSERT_TRUE(db->Migrate(kMigrations, &applied, &error)) << error;
  EXPECT_EQ(applied, std::vector<std::string>{"001_exact_identifiers.sql"});
  EXPECT_EQ(Rows(*db, "SELECT `version`, `name` FROM `schema_version`"),
            std::vector<std::string>{"1\t001_exact_identifiers.sql"});

  // Identifiers and addresses now compare exactly; other texts as before.
  const struct {
    std::string sql;
    std::vector<std::string> rows;
  } checks[] = {
      {"SELECT `id` FROM `action` WHERE `id` = 'A-NORMAL'", {}},
      {"SELECT `id` FROM `action` WHERE `id` = 'a-normal '", {}},
      {"SELECT `id` FROM `action` WHERE `id` = 'a-normal'", {"a-normal"}},
      {"SELECT `id` FROM `action` WHERE `ip` = '10.9.9.9 '", {}},
      {"SELECT `id` FROM `action` WHERE `subject_name` = 'ALICE'", {"a-normal"}},
  };
  for (const auto& c : checks) EXPECT_EQ(Rows(*db, c.sql), c.rows) << c.sql;
  Rows(*db, "INSERT INTO `action` (`id`) VALUES ('A-NORMAL'), ('a-normal ')");
  EXPECT_EQ(Rows(*db, "SELECT COUNT(*) FROM `action`"), std::vector<std::string>{"3"});

  // Again: nothing left to apply.
  applied.clear();
  ASSERT_TRUE(db->Migrate(kMigrations, &applied, &error)) << error;
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(Rows(*db, "SELECT COUNT(*) FROM `schema_version`"), std::vector<std::string>{"1"});
}

TEST(SchemaChanges, TheSchemaFileAlreadyHoldsThem) {
  // A new database from the schema file compares like a migrated one, and the
  // changes applied on top of it change nothing.
  std::string error;
  testsupport::MariaDbOptions o;
  o.schema_file = ACTION_SCHEMA_FILE;
  o.migrations_dir = kMigrations;
  auto db = testsupport::MariaDb::Start(o, &error);
  ASSERT_NE(db, nullptr) << error;
  Rows(*db, "INSERT INTO `action` (`id`, `ip`) VALUES ('x', '10.1.1.1'), ('X', '10.1.1.1 ')");
  EXPECT_EQ(Rows(*db, "SELECT COUNT(*) FROM `action` WHERE `ip` = '10.1.1.1'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(Rows(*db, "SELECT COUNT(*) FROM `schema_version`"), std::vector<std::string>{"1"});
}

}  // namespace
