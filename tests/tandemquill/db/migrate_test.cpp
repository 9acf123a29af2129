/*
 * Runs the migration runner against each test backend. migrate_with applies an ordered set of
 * EmbeddedMigration versions and records each one in kMigrationsTable with its description,
 * success flag, checksum and execution time. The tests expect it to refuse a set whose text no
 * longer matches a recorded checksum, a set that lacks a recorded version, and a recorded version
 * marked unsuccessful. sample_set's versions fail if they run twice, so a quiet second run shows
 * that nothing ran again. migrate_failure checks that a refusal maps to the migrate error kinds
 * and returns its text for the message checks.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tandemquill/db/db_test_fixture.hpp"
#include "tandemquill/db/migrate.hpp"

namespace tandemquill::db {
namespace {

using test::TestBackend;

// Three small versions; each fails if it runs twice (no IF NOT EXISTS).
std::vector<EmbeddedMigration> sample_set() {
  return {
      make_migration(1, "init", "-- first\nCREATE TABLE users (id TEXT PRIMARY KEY, name TEXT NOT NULL);\n"),
      make_migration(2, "notes", "CREATE TABLE notes (id BIGINT PRIMARY KEY, body TEXT);\nCREATE INDEX notes_body ON notes (body);\n"),
      make_migration(3, "flags", "ALTER TABLE notes ADD COLUMN flag BOOLEAN;\n"),
  };
}

// Both kind checks are non-fatal, so the text is still returned for the caller's message checks.
// If migration succeeds, the test is marked failed and the empty string is returned.
std::string migrate_failure(const Db& db, std::span<const EmbeddedMigration> set) {
  try {
    migrate_with(db, set);
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbError::Kind::migrate) << e.what();
    EXPECT_EQ(to_server_error(e).kind(), ServerError::Kind::Migrate);
    return e.what();
  }
  ADD_FAILURE() << "migration accepted";
  return {};
}

class MigrateTest : public test::DbTest {
 protected:
  // Ordered by version, so row i lines up with element i of the set that was applied.
  std::vector<Row> records() {
    return db().acquire()->query(
        fmt::format("SELECT version, description, success, checksum, execution_time FROM {} ORDER BY version",
                    kMigrationsTable));
  }
  // SQLite is probed through sqlite_master. Postgres uses to_regclass, which yields NULL for an
  // unknown name instead of raising an error.
  bool table_exists(std::string_view name) {
    auto c = db().acquire();
    if (c->is_sqlite())
      return c->scalar<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=$1)", {name});
    return c->scalar<bool>("SELECT to_regclass($1) IS NOT NULL", {name});
  }
};
TQ_DB_INSTANTIATE(MigrateTest);

TEST_P(MigrateTest, AFreshDatabaseGetsEveryVersionAndASecondRunNothing) {
  auto set = sample_set();
  migrate_with(db(), set);
  auto rows = records();
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].get<std::int64_t>("version"), set[i].version);
    EXPECT_EQ(rows[i].get<std::string>("description"), set[i].description);
    EXPECT_TRUE(rows[i].get<bool>("success"));
    EXPECT_EQ(rows[i].get<Bytes>("checksum"), Bytes(set[i].checksum.begin(), set[i].checksum.end()));
    // A positive time marks a version that really ran; the baselining test expects 0 for versions
    // that are only recorded.
    EXPECT_GT(rows[i].get<std::int64_t>("execution_time"), 0);
  }
  EXPECT_TRUE(table_exists("notes"));
  migrate_with(db(), set);  // would fail if any version ran again
  EXPECT_EQ(records().size(), 3u);
  // A later executable with one more version applies just that one.
  set.push_back(make_migration(4, "more", "CREATE TABLE more_things (id BIGINT);"));
  // Only version 4 runs; versions 1 to 3 would fail on a second run.
  migrate_with(db(), set);
  EXPECT_EQ(records().size(), 4u);
}

TEST_P(MigrateTest, ChangedUnknownOrUnfinishedVersionsAreRefused) {
  auto set = sample_set();
  migrate_with(db(), set);

  auto changed = set;
  // Appending an SQL comment leaves the effect of version 2 unchanged but alters its checksum,
  // which the runner must reject.
  changed[1] = make_migration(2, "notes", changed[1].sql + "-- edited afterwards\n");
  auto text = migrate_failure(db(), changed);
  EXPECT_TRUE(text.starts_with("migration error: ")) << text;
  EXPECT_NE(text.find("migration 2 "), std::string::npos) << text;
  EXPECT_NE(text.find("checksum"), std::string::npos) << text;

  std::vector<EmbeddedMigration> older(set.begin(), set.begin() + 2);
  // The database records version 3, which this two-version set does not contain.
  text = migrate_failure(db(), older);
  EXPECT_TRUE(text.starts_with("migration error: ")) << text;
  EXPECT_NE(text.find("migration 3 "), std::string::npos) << text;

  // Marking version 3 unsuccessful makes the runner refuse the set instead of running version 3
  // again.
  db().acquire()->execute(fmt::format("UPDATE {} SET success = $1 WHERE version = $2", kMigrationsTable), {false, 3});
  text = migrate_failure(db(), set);
  EXPECT_NE(text.find("migration 3 was partially applied"), std::string::npos) << text;
}

TEST_P(MigrateTest, AFailingMigrationLeavesTheDatabaseAtThePreviousVersion) {
  auto set = sample_set();
  // Version 2 creates notes and then fails. The whole version must roll back, leaving only version
  // 1 recorded and users in place.
  set[1] = make_migration(2, "notes", "CREATE TABLE notes (id BIGINT PRIMARY KEY);\nINSERT INTO no_such_table VALUES (1);\n");
  auto text = migrate_failure(db(), set);
  EXPECT_TRUE(text.starts_with("migration error: migration 2 (notes) failed: ")) << text;
  auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::int64_t>("version"), 1);
  EXPECT_FALSE(table_exists("notes"));  // the half of version 2 that ran is rolled back
  EXPECT_TRUE(table_exists("users"));
}

TEST_P(MigrateTest, TheEmbeddedMigrationsApplyAndMatchTheirChecksums) {
  // Both embedded sets must pair up by version and description, with strictly increasing versions.
  // Each checksum must be the SHA-384 of its own SQL text.
  auto mine = migrations_for(db().backend());
  auto sqlite = sqlite_migrations(), postgres = postgres_migrations();
  ASSERT_EQ(sqlite.size(), postgres.size());
  for (std::size_t i = 0; i < sqlite.size(); ++i) {
    EXPECT_EQ(sqlite[i].version, postgres[i].version);
    EXPECT_EQ(sqlite[i].description, postgres[i].description);
    if (i > 0) {
      EXPECT_GT(sqlite[i].version, sqlite[i - 1].version);
    }
  }
  for (const auto& m : mine) EXPECT_EQ(sha384(m.sql), m.checksum) << "version " << m.version;
  // Runs twice to show that a second start on the real set records nothing new.
  db().migrate();
  EXPECT_EQ(records().size(), mine.size());
  db().migrate();
  EXPECT_EQ(records().size(), mine.size());
}

TEST_P(MigrateTest, LegacyDatabasesAreBaselinedOnSqliteOnly) {
  auto set = sample_set();
  // A hand-made users table stands in for a database created before the runner existed.
  db().acquire()->execute("CREATE TABLE users (id TEXT PRIMARY KEY, name TEXT NOT NULL)");
  if (is_postgres()) {
    // Postgres is never baselined: the first migration meets the existing table.
    auto text = migrate_failure(db(), set);
    EXPECT_NE(text.find("migration 1 (init) failed"), std::string::npos) << text;
    return;
  }
  migrate_with(db(), set);  // the runner applies nothing: every version is recorded as applied
  auto rows = records();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_TRUE(r.get<bool>("success"));
    // Execution time 0 marks versions that were recorded but never run, which the missing notes
    // table confirms.
    EXPECT_EQ(r.get<std::int64_t>("execution_time"), 0);
  }
  EXPECT_FALSE(table_exists("notes"));
  EXPECT_EQ(baseline_legacy_sqlite(db(), set), 0);  // a second start stops at the first probe
}

// Only the two SQLite backends are instantiated, since baselining applies to SQLite alone.
class SqliteBaselineTest : public test::DbTest {};
INSTANTIATE_TEST_SUITE_P(Backends, SqliteBaselineTest,
                         ::testing::Values(TestBackend::sqlite_file, TestBackend::sqlite_memory),
                         test::backend_param_name);

TEST_P(SqliteBaselineTest, AUserVersionWithoutUsersCountsAsLegacyAndANewFileDoesNot) {
  auto set = sample_set();
  EXPECT_EQ(baseline_legacy_sqlite(db(), set), 0);  // new and empty
  // A nonzero user_version marks the file as legacy even without a users table. Baselining then
  // records all 3 versions and returns that count; the next call finds records and returns 0.
  db().acquire()->execute("PRAGMA user_version = 7");
  EXPECT_EQ(baseline_legacy_sqlite(db(), set), 3);
  EXPECT_EQ(baseline_legacy_sqlite(db(), set), 0);
}

TEST(MigratePostgres, ConcurrentStartsMigrateOneAfterTheOther) {
  // This test fails, rather than skips, when no Postgres admin URL is configured.
  ASSERT_FALSE(test::postgres_admin_url().empty()) << "TQ_TEST_PG_URL is not set";
  test::FreshDatabase fresh(TestBackend::postgres, {.max_connections = 2});
  // Two separate Db handles on the same database, so the two starts contend as two processes
  // would.
  Db other = fresh.open_again({.max_connections = 2});
  auto set = sample_set();
  // A slow first version keeps the lock long enough for the second start to meet it.
  set[0] = make_migration(1, "init", "SELECT pg_sleep(0.3);\n" + set[0].sql);
  std::string error_a, error_b;
  // Each thread keeps its exception text instead of letting it escape, so both results are checked
  // after the joins.
  std::thread a([&] {
    try {
      migrate_with(fresh.db(), set);
    } catch (const std::exception& e) {
      error_a = e.what();
    }
  });
  std::thread b([&] {
    try {
      migrate_with(other, set);
    } catch (const std::exception& e) {
      error_b = e.what();
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(error_a, "");
  EXPECT_EQ(error_b, "");
  // Exactly three records means the second start found every version applied and recorded none
  // twice.
  EXPECT_EQ(fresh.db().acquire()->scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", kMigrationsTable)), 3);
}

}  // namespace
}  // namespace tandemquill::db
