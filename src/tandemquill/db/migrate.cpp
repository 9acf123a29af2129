/*
 * Applies the schema migrations built into the executable and records them in a bookkeeping table.
 * Each TQ_MIGRATION entry in the included file becomes a Raw row in kRaw, and load filters those
 * rows by backend, sorts them by version and turns each hex checksum into 48 bytes. run holds a
 * Postgres advisory lock for the whole pass and creates the bookkeeping table. It stops on any
 * recorded failure, on any recorded version the executable lacks, or on any checksum mismatch, and
 * otherwise applies each missing migration in its own transaction. On SQLite, migrate_with first
 * baselines files that predate the table.
 */
#include "tandemquill/db/migrate.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "tandemquill/log.hpp"

namespace tandemquill::db {

namespace {

constexpr std::string_view kTarget = "tandemquill::db";
// Key of the session-level advisory lock that serialises migration runs on one database.
constexpr std::int64_t kAdvisoryLockKey = 0x74716d6967726174;  // "tqmigrat"

struct Raw {
  Backend backend;
  std::int64_t version;
  const char* description;
  const char* sql;
  const char* checksum_hex;
};

constexpr Backend sqlite = Backend::sqlite;
constexpr Backend postgres = Backend::postgres;

// Each entry in the included file expands to one Raw initializer with a trailing comma, so the
// entries plus the end marker form the array's list.
#define TQ_MIGRATION(backend, version, description, sql, checksum) Raw{backend, version, description, sql, checksum},
const Raw kRaw[] = {
#include "tandemquill/db/migrations_embedded.inc"
    Raw{sqlite, -1, nullptr, nullptr, nullptr},  // end marker, keeps the array non-empty
};
#undef TQ_MIGRATION

// Decodes two hex digits per byte, high nibble first: "0aff" gives 0x0a, 0xff. Decoding stops
// after 48 bytes or when fewer than two characters remain, and the bytes left over stay zero.
std::array<std::uint8_t, 48> from_hex(std::string_view hex) {
  std::array<std::uint8_t, 48> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  for (std::size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
  return out;
}

std::vector<EmbeddedMigration> load(Backend b) {
  std::vector<EmbeddedMigration> out;
  for (const Raw& r : kRaw) {
    // Skips the end marker, whose version is -1, and the other backend's entries.
    if (r.version < 0 || r.backend != b) continue;
    out.push_back({r.version, r.description, r.sql, from_hex(r.checksum_hex)});
  }
  // Sorting lets run apply versions in ascending order, whatever order the included file lists
  // them in.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
  return out;
}

// Keeps the cause, message, SQLite code, SQLSTATE and constraint, and changes only the kind to
// migrate; an error already of that kind is returned as is.
DbError as_migrate(const DbError& e) {
  if (e.kind() == DbError::Kind::migrate) return e;
  return DbError(DbError::Kind::migrate, e.cause(), e.message(), e.sqlite_code(), e.sqlstate(), e.constraint());
}

DbError migrate_error(std::string message) {
  return DbError(DbError::Kind::migrate, DbError::Cause::statement, std::move(message));
}

// The two statements differ only in the timestamp type, its default and the checksum column's
// binary type.
std::string create_table_sql(Backend b) {
  if (b == Backend::sqlite)
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (version BIGINT PRIMARY KEY,description TEXT NOT NULL,installed_on "
        "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,success BOOLEAN NOT NULL,checksum BLOB NOT NULL,"
        "execution_time BIGINT NOT NULL)",
        kMigrationsTable);
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (version BIGINT PRIMARY KEY,description TEXT NOT NULL,installed_on "
      "TIMESTAMPTZ NOT NULL DEFAULT now(),success BOOLEAN NOT NULL,checksum BYTEA NOT NULL,"
      "execution_time BIGINT NOT NULL)",
      kMigrationsTable);
}

Bytes to_bytes(const std::array<std::uint8_t, 48>& a) { return Bytes(a.begin(), a.end()); }

// Holds the Postgres advisory lock for the run; a lock that cannot be released takes its
// connection out of the pool, which ends the session and so the lock.
class AdvisoryLock {
 public:
  explicit AdvisoryLock(Conn& c) : c_(c) {
    // pg_advisory_lock blocks until any other session holding the same key releases it. On SQLite
    // no lock is taken.
    if (c_.is_postgres()) c_.execute("SELECT pg_advisory_lock($1)", {kAdvisoryLockKey});
  }
  ~AdvisoryLock() {
    if (!c_.is_postgres()) return;
    try {
      c_.execute("SELECT pg_advisory_unlock($1)", {kAdvisoryLockKey});
    } catch (...) {
      // A lock that cannot be released goes with the connection: discarding it ends the session.
      c_.discard();
    }
  }

 private:
  Conn& c_;
};

void run(Conn& c, std::span<const EmbeddedMigration> migrations) {
  AdvisoryLock lock(c);
  const std::string table(kMigrationsTable);
  c.execute(create_table_sql(c.backend()));

  // Any row marked unsuccessful stops the run before anything else is applied.
  if (auto dirty = c.query_opt(fmt::format("SELECT version FROM {} WHERE success = $1 ORDER BY version LIMIT 1", table),
                               {false}))
    throw migrate_error(fmt::format("migration {} was partially applied; repair the database by hand",
                                    dirty->get<std::int64_t>("version")));

  std::map<std::int64_t, Bytes> applied;
  for (const Row& r : c.query(fmt::format("SELECT version, checksum FROM {} ORDER BY version", table)))
    applied.emplace(r.get<std::int64_t>("version"), r.get<Bytes>("checksum"));

  // A database that records a version this executable does not carry is refused, so that an older
  // executable never runs against a newer schema.
  for (const auto& [version, checksum] : applied) {
    bool known = std::any_of(migrations.begin(), migrations.end(), [&](const auto& m) { return m.version == version; });
    if (!known)
      throw migrate_error(
          fmt::format("migration {} was applied to this database but is unknown to this executable", version));
  }

  for (const EmbeddedMigration& m : migrations) {
    if (auto it = applied.find(m.version); it != applied.end()) {
      // A recorded version is skipped only when its stored checksum bytes equal the SHA-384 of the
      // embedded text.
      if (it->second != to_bytes(m.checksum))
        throw migrate_error(fmt::format("migration {} was applied with a different text (checksum mismatch)", m.version));
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    try {
      // The script and its bookkeeping row are committed only after both succeed, so a failed
      // script leaves no row and is tried again on the next run.
      auto tx = c.transaction();
      c.execute_script(m.sql);
      c.execute(fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                            "VALUES ($1, $2, $3, $4, $5)",
                            table),
                {m.version, m.description, true, to_bytes(m.checksum), -1});
      tx.commit();
    } catch (const DbError& e) {
      // The message names the migration's version and description ahead of the database's own
      // message.
      throw migrate_error(fmt::format("migration {} ({}) failed: {}", m.version, m.description, e.message()));
    }
    // The elapsed time covers the script, the insert and the commit. It is written by a separate
    // statement after the commit, so until then the row holds -1.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    c.execute(fmt::format("UPDATE {} SET execution_time = $1 WHERE version = $2", table),
              {static_cast<std::int64_t>(ns), m.version});
    log::info(kTarget, "applied migration",
              {{"version", m.version}, {"description", m.description}, {"elapsed_ms", ns / 1'000'000}});
  }
}

}  // namespace

std::array<std::uint8_t, 48> sha384(std::string_view text) {
  std::array<std::uint8_t, 48> out{};
  unsigned int len = 0;
  // Hashes the whole text in one call with OpenSSL's SHA-384, which fills all 48 bytes.
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha384(), nullptr);
  return out;
}

EmbeddedMigration make_migration(std::int64_t version, std::string description, std::string sql) {
  auto sum = sha384(sql);
  return {version, std::move(description), std::move(sql), sum};
}

std::span<const EmbeddedMigration> sqlite_migrations() {
  // The set is built on the first call only; C++ makes the initialization of this function-local
  // static thread-safe.
  static const std::vector<EmbeddedMigration> set = load(Backend::sqlite);
  return set;
}

std::span<const EmbeddedMigration> postgres_migrations() {
  static const std::vector<EmbeddedMigration> set = load(Backend::postgres);
  return set;
}

std::span<const EmbeddedMigration> migrations_for(Backend b) {
  return b == Backend::sqlite ? sqlite_migrations() : postgres_migrations();
}

std::int64_t baseline_legacy_sqlite(const Db& db, std::span<const EmbeddedMigration> migrations) {
  // Each statement on its own, without a transaction: rows already written stay if one fails,
  // and the next start then finds the bookkeeping table and skips this.
  const std::string table(kMigrationsTable);
  if (db.acquire()->scalar<bool>(fmt::format(
          "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='{}')", table)))
    return 0;
  bool has_users =
      db.acquire()->scalar<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='users')");
  std::int64_t user_version = db.acquire()->scalar<std::int64_t>("PRAGMA user_version");
  // A file with neither a users table nor a user_version is taken as fresh, and run then applies
  // every migration to it.
  if (!has_users && user_version == 0) return 0;
  db.acquire()->execute(create_table_sql(Backend::sqlite));
  std::int64_t inserted = 0;
  for (const EmbeddedMigration& m : migrations) {
    // Each statement takes its own lease. The count adds up the rows each insert reports.
    inserted += db.acquire()->execute(
        fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?, ?, 1, ?, 0)",
                    table),
        {m.version, m.description, to_bytes(m.checksum)});
  }
  log::info(kTarget, fmt::format("baselined legacy SQLite database into {}", table), {{"migrations", inserted}});
  return inserted;
}

void run_migrations(const Db& db, std::span<const EmbeddedMigration> migrations) {
  try {
    // One lease is held for the whole run, so the advisory lock and every statement share the same
    // session.
    Lease lease = db.acquire();
    run(*lease, migrations);
  } catch (const DbError& e) {
    throw as_migrate(e);
  }
}

void migrate_with(const Db& db, std::span<const EmbeddedMigration> migrations) {
  // Baselining runs first, so that run then finds a legacy file's migrations already recorded and
  // skips them.
  if (db.is_sqlite()) baseline_legacy_sqlite(db, migrations);
  run_migrations(db, migrations);
}

void Db::migrate() const { migrate_with(*this, migrations_for(backend())); }

}  // namespace tandemquill::db
