// The connection pool behind a Db: bounded, fair (waiters served in arrival order), with an
// acquire deadline, idle and lifetime reaping and a health test before every hand-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

class DbPool : public std::enable_shared_from_this<DbPool> {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens one connection; may retry transient failures until the deadline.
  using Opener = std::function<std::unique_ptr<Conn>(Clock::time_point deadline)>;

  DbPool(Backend backend, std::uint32_t max_connections, PoolSettings settings, Opener opener);
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  Backend backend() const noexcept { return backend_; }
  std::uint32_t max_connections() const noexcept { return max_; }
  const PoolSettings& settings() const noexcept { return settings_; }

  // Waits until the deadline at most; throws DbError (Cause::pool_timeout) then.
  Lease acquire(Clock::time_point deadline);
  Lease acquire() { return acquire(Clock::now() + settings_.acquire_timeout); }
  // Called by Lease.
  void release(std::unique_ptr<Conn> conn) noexcept;

  // Keeps a connection open, outside the pool, for the pool's whole life (in-memory databases
  // vanish with their last connection).
  void pin(std::unique_ptr<Conn> conn) { pinned_ = std::move(conn); }

  Db::Stats stats() const;

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Conn> conn;  // handed over by release
    bool may_open = false;       // a slot freed up: open a new connection
    bool done = false;
  };

  std::unique_ptr<Conn> open_new(Clock::time_point deadline);
  void slot_freed_locked();  // a connection closed: let the first waiter open one
  bool expired(const Conn& c, Clock::time_point now) const;
  void reaper();

  const Backend backend_;
  const std::uint32_t max_;
  const PoolSettings settings_;
  Opener opener_;

  mutable std::mutex m_;
  std::deque<Idle> idle_;        // most recently used at the back
  std::deque<Waiter*> waiters_;  // arrival order
  std::uint32_t open_ = 0;       // idle + leased + being opened
  bool stopping_ = false;
  std::condition_variable reaper_cv_;
  std::thread reaper_;
  std::unique_ptr<Conn> pinned_;
};

// Backend openers (sqlite.cpp, postgres.cpp).
struct SqliteTarget {
  std::string filename;  // path, or the shared name of an in-memory database
  int flags = 0;         // sqlite3_open_v2 flags
  const char* vfs = nullptr;
  bool memory = false;
  bool immutable = false;
};
SqliteTarget parse_sqlite_url(std::string_view url);
// "sqlite://" and the path, with the characters the URL syntax reserves percent-encoded.
std::string sqlite_url_for_path(std::string_view path);
// What the connections of one SQLite database in this process share: a write gate, so that
// writers queue here in arrival order instead of polling SQLite's lock in sleeps of up to 100 ms,
// and for a WAL file one checkpointer thread, so that the log is copied back and restarted off
// the writers' path (SQLite's own checkpoint runs inside a commit, and under steady readers the
// log never restarts and grows without bound). Found again by file name while any holder lives.
class SqliteShared;
std::shared_ptr<SqliteShared> sqlite_shared(const SqliteTarget& target);
std::unique_ptr<Conn> open_sqlite(const SqliteTarget& target, const DbConnectSettings& settings,
                                  std::shared_ptr<SqliteShared> shared);

// Checks the URL's syntax without connecting.
void check_postgres_url(const std::string& url);
std::unique_ptr<Conn> open_postgres(const std::string& url, DbPool::Clock::time_point deadline);

}  // namespace tandemquill::db
