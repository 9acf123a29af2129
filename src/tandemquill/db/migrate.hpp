// The migration runner: embedded, checksummed schema versions applied in order, each in one
// transaction with its bookkeeping row; a Postgres advisory lock serialises concurrent starts;
// older SQLite files without bookkeeping are baselined.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

struct EmbeddedMigration {
  std::int64_t version = 0;
  std::string description;
  std::string sql;                         // exactly the source file's text
  std::array<std::uint8_t, 48> checksum{};  // SHA-384 of sql
};

// The migrations built into this executable, ordered by version.
std::span<const EmbeddedMigration> sqlite_migrations();
std::span<const EmbeddedMigration> postgres_migrations();
std::span<const EmbeddedMigration> migrations_for(Backend b);

// A migration with its checksum computed (tests and tools).
EmbeddedMigration make_migration(std::int64_t version, std::string description, std::string sql);
std::array<std::uint8_t, 48> sha384(std::string_view text);

// The runner's bookkeeping table.
inline constexpr std::string_view kMigrationsTable = "_tq_migrations";

// Records every given migration as applied when the SQLite file predates the runner (it has a
// users table or a non-zero user_version but no bookkeeping table). Returns the number of rows
// recorded (0 when nothing was to be done). Throws DbError of kind database.
std::int64_t baseline_legacy_sqlite(const Db& db, std::span<const EmbeddedMigration> migrations);

// Applies the given migrations. Throws DbError of kind migrate ("migration error: ...").
void run_migrations(const Db& db, std::span<const EmbeddedMigration> migrations);

// baseline (SQLite only) then run, with the given set.
void migrate_with(const Db& db, std::span<const EmbeddedMigration> migrations);

}  // namespace tandemquill::db
