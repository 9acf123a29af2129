// Opening the handle: SQLite files, in-memory SQLite, Postgres, and the start-up choice.
#include "tandemquill/db/db.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "tandemquill/config.hpp"
#include "tandemquill/db/pool.hpp"
#include "tandemquill/log.hpp"

namespace tandemquill::db {

// At least one database thread is created even when the count is 0. Both connect functions pass
// max_connections here, so there are as many threads as connections.
Db::Db(std::shared_ptr<DbPool> pool, std::uint32_t threads)
    : pool_(std::move(pool)), threads_(std::make_shared<blocking::Pool>(std::max<std::uint32_t>(1, threads))) {}

Backend Db::backend() const noexcept { return pool_->backend(); }
std::uint32_t Db::max_connections() const noexcept { return pool_->max_connections(); }
Db::Stats Db::stats() const { return pool_->stats(); }

// The deadline is fixed when a job is built, so time spent queued for a thread counts against
// acquire_timeout. With the default 30 s, a job that waits 10 s for a thread has 20 s left for a
// connection.
std::chrono::steady_clock::time_point Db::acquire_deadline() const {
  return std::chrono::steady_clock::now() + pool_->settings().acquire_timeout;
}

// Taking the pool by reference lets the job in Db::run hold a raw pointer, while the coroutine
// frame keeps the shared_ptr alive.
Lease Db::acquire_from(DbPool& pool, std::chrono::steady_clock::time_point deadline) {
  return pool.acquire(deadline);
}

Lease Db::acquire() const { return pool_->acquire(); }

namespace {

// Opens and tests the first connection, then returns it to the pool, so that a wrong URL or an
// unusable file fails at start rather than at the first request.
void open_first(const std::shared_ptr<DbPool>& pool) {
  // The lease is destroyed when the function returns, which hands the tested connection back to
  // the pool.
  Lease first = pool->acquire();
  if (!first->healthy()) throw DbError::database(DbError::Cause::connection, "the first connection failed its test");
}

}  // namespace

Db Db::connect(std::string_view url, const DbConnectSettings& settings) {
  SqliteTarget target = parse_sqlite_url(url);
  auto shared = sqlite_shared(target);
  // The opener captures the target, settings and shared state by value, so every later open
  // reaches the same database. The pool's deadline argument is ignored for SQLite.
  auto opener = [target, settings, shared](DbPool::Clock::time_point) { return open_sqlite(target, settings, shared); };
  auto pool = std::make_shared<DbPool>(Backend::sqlite, settings.max_connections, settings.pool, opener);
  if (target.memory) {
    // The database lives as long as one connection to it is open: keep one for the handle's life.
    pool->pin(open_sqlite(target, settings, shared));
  }
  // This runs after pinning, so for an in-memory target the tested connection joins the database
  // that the pinned one keeps alive.
  open_first(pool);
  return Db(std::move(pool), settings.max_connections);
}

Db Db::connect_postgres(std::string_view url, const DbConnectSettings& settings) {
  std::string u(url);
  // The scheme is case-insensitive in URLs; libpq only knows the lower-case spelling.
  if (auto colon = u.find("://"); colon != std::string::npos) {
    std::string scheme = u.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "postgres" || scheme == "postgresql") u.replace(0, colon, scheme);
  }
  check_postgres_url(u);
  // Each open receives the deadline that the pool passes in.
  auto opener = [u](DbPool::Clock::time_point deadline) { return open_postgres(u, deadline); };
  auto pool = std::make_shared<DbPool>(Backend::postgres, settings.max_connections, settings.pool, opener);
  open_first(pool);
  return Db(std::move(pool), settings.max_connections);
}

Db Db::connect_in_memory() { return connect_in_memory(DbConnectSettings{}); }

Db Db::connect_in_memory(const DbConnectSettings& settings) {
  // The counter is atomic, so concurrent calls still get distinct names: the first two handles use
  // quil_mem_0 and quil_mem_1.
  static std::atomic<std::uint64_t> counter{0};
  // Every handle gets its own database, even several servers in one process.
  return connect(fmt::format("sqlite:file:quil_mem_{}?mode=memory&cache=shared", counter++), settings);
}

// ---- start-up ----

std::string require_postgres_url(const std::optional<std::string>& url) {
  if (!url)
    throw DbError(DbError::Kind::internal, DbError::Cause::usage, "database.backend = postgres requires database.url");
  return *url;
}

Db connect_postgres_with_retry(const std::string& url, const DbConnectSettings& settings, const BootRetry& retry) {
  auto delay = retry.first_delay;
  // With the defaults (6 attempts, 500 ms first delay, 10 s cap), the waits are 500, 1000, 2000,
  // 4000 and 8000 ms. The sixth failure is rethrown.
  for (int attempt = 1;; ++attempt) {
    try {
      return Db::connect_postgres(url, settings);
    } catch (const DbError& e) {
      // Only DbError is retried; any other exception leaves at once.
      if (attempt >= retry.max_attempts) throw;
      log::warn("tandemquill", "postgres connect failed at boot; retrying",
                {{"attempt", attempt},
                 {"max", retry.max_attempts},
                 {"error", e.what()},
                 {"retry_in", fmt::format("{}ms", delay.count())}});
      if (retry.sleep) retry.sleep(delay);
      else std::this_thread::sleep_for(delay);
      delay = std::min(delay * 2, retry.max_delay);
    }
  }
}

Db open_at_start(const config::ServerConfig& server, const config::DatabaseConfig& database,
                 const BootRetry& retry) {
  // This path uses default settings, so the [database] limits do not apply to it.
  if (server.db_path == ":memory:" && !database.url) return Db::connect_in_memory();
  DbConnectSettings settings;
  settings.max_connections = database.max_connections;
  settings.busy_timeout_ms = database.busy_timeout_ms;
  // WAL is set whatever the config says; Postgres ignores it.
  settings.journal_mode = JournalMode::wal;
  settings.pool = retry.pool;
  if (database.is_postgres()) {
    std::optional<std::string> url = database.url;
    return connect_postgres_with_retry(require_postgres_url(url), settings, retry);
  }
  // For SQLite, a configured URL takes precedence over db_path.
  return Db::connect(database.url ? *database.url : sqlite_url_for_path(server.db_path), settings);
}

}  // namespace tandemquill::db
