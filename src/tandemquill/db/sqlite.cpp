// SQLite connections: per-connection settings, a prepared-statement cache, $N parameters bound
// by name.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "tandemquill/db/pool.hpp"
#include "tandemquill/log.hpp"

namespace tandemquill::db {

namespace {

constexpr std::size_t kStatementCacheSize = 256;

DbError sqlite_error(sqlite3* db, int rc, DbError::Cause cause = DbError::Cause::statement) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return DbError(DbError::Kind::database, cause, fmt::format("{} (code {})", msg, code), code);
}

// Errors after which the connection's state is not to be trusted.
bool fatal_code(int rc) {
  switch (rc & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Writers of one database in arrival order; a waiter that times out leaves the queue.
class WriteGate {
 public:
  using Clock = std::chrono::steady_clock;
  bool acquire(Clock::time_point deadline) {
    std::unique_lock lock(m_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      return true;
    }
    Waiter me;
    waiters_.push_back(&me);
    if (me.cv.wait_until(lock, deadline, [&] { return me.granted; })) return true;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
    return false;
  }
  void release() {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // held_ stays true: the gate passes straight to the next writer
    next->cv.notify_one();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  std::mutex m_;
  bool held_ = false;
  std::deque<Waiter*> waiters_;
};

class SqliteShared {
 public:
  explicit SqliteShared(SqliteTarget target) : target_(std::move(target)) {}
  ~SqliteShared() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  WriteGate& gate() noexcept { return gate_; }

  // Replaces SQLite's checkpoint-on-commit on a writable file connection.
  void watch_wal(sqlite3* db) { sqlite3_wal_hook(db, &SqliteShared::on_commit, this); }

 private:
  // Pages in the log that wake the checkpointer (SQLite's own default threshold).
  static constexpr int kCheckpointPages = 1000;
  // How long a restart waits for readers of the old log, holding the gate: short, since every
  // writer of this process waits behind it. One that does not get through is tried again later.
  static constexpr int kRestartWaitMs = 10;
  static constexpr std::chrono::seconds kGateWait{5};
  // A log that cannot restart stays above the threshold and wakes the checkpointer on every
  // commit: the passes are spaced, and after a restart that did not get through the next waits
  // longer (restarts hold up writers).
  static constexpr std::chrono::milliseconds kPassEvery{100};
  static constexpr std::chrono::milliseconds kRestartRetry{1000};

  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    if (pages >= kCheckpointPages) static_cast<SqliteShared*>(self)->wake();
    return SQLITE_OK;
  }

  void wake() {
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(m_);
    if (stopping_) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
  }

  void run() {
    sqlite3* db = nullptr;
    std::unique_lock lock(m_);
    while (!stopping_) {
      cv_.wait(lock, [&] { return stopping_ || pending_.load(std::memory_order_acquire); });
      if (stopping_) break;
      pending_.store(false, std::memory_order_release);
      lock.unlock();
      if (!db) db = open_checkpointer();
      bool settled = db && checkpoint(db);
      lock.lock();
      // A settled log wakes this thread again only after another threshold's worth of pages.
      if (settled) continue;
      cv_.wait_for(lock, kPassEvery, [&] { return stopping_; });
      // An unsettled one is tried again by the next commit or, once writes have stopped, a
      // second later: otherwise it would stay uncopied until the next write.
      cv_.wait_for(lock, kRestartRetry, [&] { return stopping_ || pending_.load(std::memory_order_acquire); });
      pending_.store(true, std::memory_order_release);
    }
    lock.unlock();
    if (db) sqlite3_close_v2(db);
  }

  sqlite3* open_checkpointer() {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(target_.filename.c_str(), &db, target_.flags, target_.vfs);
    if (rc != SQLITE_OK) {
      report(fmt::format("{} (code {})", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc));
      sqlite3_close_v2(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, kRestartWaitMs);
    // Reading the header opens the log, without which a checkpoint finds nothing to do.
    sqlite3_exec(db, "PRAGMA journal_mode", nullptr, nullptr, nullptr);
    return db;
  }

  // True when the log is settled: restarted, or empty.
  bool checkpoint(sqlite3* db) {
    // Most pages are copied back first, under no lock writers need. Readers that keep old read
    // marks can stop that short of the end, so the restart follows either way: with the gate
    // held no frame is added, readers of old snapshots finish and new ones start on the file.
    int log_pages = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied);
    if (rc == SQLITE_OK && log_pages <= 0) {
      failing_ = false;
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    bool restarted = false;
    if (rc == SQLITE_OK && now >= next_restart_) {
      if (!gate_.acquire(now + kGateWait)) return false;
      rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, &log_pages, &copied);
      gate_.release();
      restarted = rc == SQLITE_OK;
      next_restart_ = restarted ? std::chrono::steady_clock::time_point{} : now + kRestartRetry;
    }
    // Busy: readers of the old log, or another process writing; tried again later.
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) {
      report(fmt::format("{} (code {})", sqlite3_errmsg(db), sqlite3_extended_errcode(db)));
      return false;
    }
    failing_ = false;
    return restarted;
  }

  void report(const std::string& error) {
    if (std::exchange(failing_, true)) return;  // once per run of failures
    log::warn("tandemquill::db", "SQLite checkpoint failed; the write-ahead log keeps growing until one succeeds",
              {{"file", target_.filename}, {"error", error}});
  }

  const SqliteTarget target_;
  WriteGate gate_;
  std::atomic<bool> pending_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Checkpointer thread only.
  bool failing_ = false;
  std::chrono::steady_clock::time_point next_restart_{};
  std::thread thread_;
};

namespace {

class SqliteConn final : public Conn {
 public:
  SqliteConn(sqlite3* db, std::shared_ptr<SqliteShared> shared, std::chrono::milliseconds busy_timeout)
      : db_(db), shared_(std::move(shared)), busy_timeout_(busy_timeout) {}
  ~SqliteConn() override {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st.stmt);
    sqlite3_close_v2(db_);
    release_gate();
  }

  Backend backend() const noexcept override { return Backend::sqlite; }

  std::int64_t execute_span(std::string_view sql, std::span<const Value> params) override {
    Statement& st = prepare(sql);
    // Declared first, released last: an autocommit write may commit in the reset.
    AutocommitWrite gate(*this, st.stmt);
    Reset reset{st.stmt};
    bind(st, params);
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(rc);
    return sqlite3_changes64(db_);
  }

  std::vector<Row> query_span(std::string_view sql, std::span<const Value> params, std::size_t limit) override {
    Statement& st = prepare(sql);
    // Declared first, released last: an autocommit write may commit in the reset.
    AutocommitWrite gate(*this, st.stmt);
    Reset reset{st.stmt};
    bind(st, params);
    const int n = sqlite3_column_count(st.stmt);
    auto cols = std::make_shared<std::vector<std::string>>();
    cols->reserve(n);
    for (int i = 0; i < n; ++i) cols->emplace_back(sqlite3_column_name(st.stmt, i));
    std::shared_ptr<const std::vector<std::string>> shared = std::move(cols);
    std::vector<Row> rows;
    int rc = SQLITE_DONE;
    while ((limit == 0 || rows.size() < limit) && (rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
      std::vector<Value> values;
      values.reserve(n);
      for (int i = 0; i < n; ++i) values.push_back(column(st.stmt, i));
      rows.emplace_back(shared, std::move(values));
    }
    if (limit != 0 && rows.size() >= limit) {
      if (sqlite3_stmt_readonly(st.stmt)) return rows;
      // A writing statement (INSERT ... RETURNING) outside a transaction commits when it runs to
      // its end; left to the reset, a failed commit would go unseen.
      while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
      }
    }
    if (rc != SQLITE_DONE) fail(rc);
    return rows;
  }

  void execute_script(std::string_view sql) override {
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      int code = sqlite3_extended_errcode(db_);
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      if (fatal_code(code)) broken_ = true;
      throw DbError(DbError::Kind::database, DbError::Cause::statement, fmt::format("{} (code {})", msg, code), code);
    }
  }

  bool healthy() noexcept override { return !broken_ && sqlite3_get_autocommit(db_) != 0; }

 protected:
  // Through the statement cache: these run on every transaction. A write transaction holds the
  // gate from BEGIN to its end.
  void tx_begin(bool immediate) override {
    if (!immediate) {
      execute_span("BEGIN", {});
      return;
    }
    take_gate();
    try {
      execute_span("BEGIN IMMEDIATE", {});
    } catch (...) {
      release_gate();
      throw;
    }
  }
  void tx_commit() override {
    execute_span("COMMIT", {});
    release_gate();
  }
  void tx_rollback() override {
    struct Release {
      SqliteConn& c;
      ~Release() { c.release_gate(); }
    } release{*this};
    // A failed COMMIT or an error may already have ended the transaction.
    if (sqlite3_get_autocommit(db_)) return;
    execute_span("ROLLBACK", {});
  }

 private:
  struct Statement {
    sqlite3_stmt* stmt = nullptr;
    // For each parameter slot (1-based, index 0 unused), the argument it takes (0-based).
    std::vector<int> arg_of_slot;
    int needed_args = 0;
  };

  struct Reset {
    sqlite3_stmt* stmt;
    ~Reset() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  };

  void take_gate() {
    // The same wait, and the same error, as SQLite's own busy timeout.
    if (!shared_->gate().acquire(std::chrono::steady_clock::now() + busy_timeout_))
      throw DbError(DbError::Kind::database, DbError::Cause::statement,
                    fmt::format("database is locked (code {})", SQLITE_BUSY), SQLITE_BUSY);
    holds_gate_ = true;
  }
  void release_gate() noexcept {
    if (std::exchange(holds_gate_, false)) shared_->gate().release();
  }

  // A writing statement outside a transaction holds the gate while it runs, like a transaction.
  struct AutocommitWrite {
    SqliteConn* c = nullptr;
    AutocommitWrite(SqliteConn& conn, sqlite3_stmt* stmt) {
      if (conn.holds_gate_ || !sqlite3_get_autocommit(conn.db_) || sqlite3_stmt_readonly(stmt)) return;
      conn.take_gate();
      c = &conn;
    }
    ~AutocommitWrite() {
      if (c) c->release_gate();
    }
  };

  [[noreturn]] void fail(int rc) {
    auto e = sqlite_error(db_, rc);
    if (fatal_code(e.sqlite_code())) broken_ = true;
    throw e;
  }

  Statement& prepare(std::string_view sql) {
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    if (cache_.size() >= kStatementCacheSize) {
      for (auto& [k, st] : cache_) sqlite3_finalize(st.stmt);
      cache_.clear();
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) fail(rc);
    if (!stmt) throw DbError::database(DbError::Cause::usage, "empty SQL statement");
    for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
      if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
        sqlite3_finalize(stmt);
        throw DbError::database(DbError::Cause::usage, "several statements in one text; use execute_script");
      }
    }
    Statement st;
    st.stmt = stmt;
    map_parameters(st);
    return cache_.emplace(std::move(key), std::move(st)).first->second;
  }

  // $N and ?N take argument N wherever they appear (looked up by name); bare ? take the
  // following arguments in order.
  static void map_parameters(Statement& st) {
    const int slots = sqlite3_bind_parameter_count(st.stmt);
    st.arg_of_slot.assign(slots + 1, -1);
    for (int slot = 1; slot <= slots; ++slot) {
      const char* name = sqlite3_bind_parameter_name(st.stmt, slot);
      if (!name) continue;
      std::string_view n(name);
      int number = 0;
      auto digits = n.substr(1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if ((n[0] != '$' && n[0] != '?') || ec != std::errc{} || end != digits.data() + digits.size() || number < 1) {
        sqlite3_finalize(st.stmt);
        throw DbError::database(DbError::Cause::usage,
                                fmt::format("parameter {} is not numbered; use $1, $2 ...", n));
      }
      // Resolve through the name so that every occurrence of $N shares one slot.
      std::string canonical = fmt::format("{}{}", n[0], number);
      int idx = sqlite3_bind_parameter_index(st.stmt, canonical.c_str());
      if (idx <= 0) idx = slot;
      st.arg_of_slot[idx] = number - 1;
      st.needed_args = std::max(st.needed_args, number);
    }
    int next = 0;
    for (int slot = 1; slot <= slots; ++slot) {
      if (sqlite3_bind_parameter_name(st.stmt, slot)) continue;
      st.arg_of_slot[slot] = next++;
      st.needed_args = std::max(st.needed_args, next);
    }
  }

  void bind(Statement& st, std::span<const Value> params) {
    if (static_cast<std::size_t>(st.needed_args) > params.size())
      throw DbError::database(DbError::Cause::usage,
                              fmt::format("statement takes {} arguments, {} given", st.needed_args, params.size()));
    for (std::size_t slot = 1; slot < st.arg_of_slot.size(); ++slot) {
      int a = st.arg_of_slot[slot];
      if (a < 0) continue;
      const Value& v = params[a];
      int i = static_cast<int>(slot);
      int rc = std::visit(
          [&](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::same_as<T, Null>) return sqlite3_bind_null(st.stmt, i);
            else if constexpr (std::same_as<T, std::int64_t>) return sqlite3_bind_int64(st.stmt, i, x);
            else if constexpr (std::same_as<T, double>) return sqlite3_bind_double(st.stmt, i, x);
            else if constexpr (std::same_as<T, bool>) return sqlite3_bind_int(st.stmt, i, x ? 1 : 0);
            else if constexpr (std::same_as<T, std::string>)
              return sqlite3_bind_text64(st.stmt, i, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
            else {
              // A null pointer would bind NULL: an empty blob stays a zero-length blob.
              if (x.empty()) return sqlite3_bind_zeroblob(st.stmt, i, 0);
              return sqlite3_bind_blob64(st.stmt, i, x.data(), x.size(), SQLITE_STATIC);
            }
          },
          v.storage());
      if (rc != SQLITE_OK) fail(rc);
    }
  }

  static Value column(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(s, i)));
      case SQLITE_FLOAT: return Value(sqlite3_column_double(s, i));
      case SQLITE_TEXT: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return Value(std::string(p ? p : "", sqlite3_column_bytes(s, i)));
      }
      case SQLITE_BLOB: {
        auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
        int n = sqlite3_column_bytes(s, i);
        return Value(p ? Bytes(p, p + n) : Bytes{});
      }
      default: return Value();
    }
  }

  sqlite3* db_;
  std::shared_ptr<SqliteShared> shared_;
  std::chrono::milliseconds busy_timeout_;
  bool holds_gate_ = false;
  std::unordered_map<std::string, Statement> cache_;
};

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec != std::errc{} || p != s.data() + i + 3)
        throw DbError(DbError::Kind::database, DbError::Cause::url, "malformed percent-encoding in the SQLite URL");
      out += static_cast<char>(v);
      i += 2;
    } else if (s[i] == '%') {
      throw DbError(DbError::Kind::database, DbError::Cause::url, "malformed percent-encoding in the SQLite URL");
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string uri_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '?' || c == '#' || c == '%' || static_cast<unsigned char>(c) < 0x20) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

}  // namespace

std::string sqlite_url_for_path(std::string_view path) {
  std::string out = "sqlite://";
  for (char c : path) {
    if (c == '?' || c == '%') out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

SqliteTarget parse_sqlite_url(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return DbError(DbError::Kind::database, DbError::Cause::url, fmt::format("invalid SQLite URL: {}", why));
  };
  std::string_view rest;
  if (url.starts_with("sqlite://")) rest = url.substr(9);
  else if (url.starts_with("sqlite:")) rest = url.substr(7);
  else throw bad("it must start with sqlite:");
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  SqliteTarget t;
  t.filename = percent_decode(rest);
  bool read_only = false;
  bool shared_cache = false, private_cache = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = pair.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (key == "mode") {
      if (value == "ro") read_only = true;
      else if (value == "rw" || value == "rwc") read_only = false;
      else if (value == "memory") t.memory = true;
      else throw bad(fmt::format("unknown mode \"{}\"", value));
    } else if (key == "cache") {
      if (value == "shared") shared_cache = true;
      else if (value == "private") private_cache = true;
      else throw bad(fmt::format("unknown cache \"{}\"", value));
    } else if (key == "immutable") {
      if (value == "true" || value == "1") t.immutable = true;
      else if (value == "false" || value == "0") t.immutable = false;
      else throw bad(fmt::format("unknown immutable \"{}\"", value));
    } else {
      throw bad(fmt::format("unknown query parameter \"{}\"", key));
    }
  }
  if (t.filename == ":memory:") t.memory = true;
  if (t.filename.empty() && !t.memory) throw bad("no file name");
  t.flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (t.memory) {
    // The memdb VFS shares one database among this process's connections that name it, with
    // ordinary locking (busy waits work), unlike the shared cache's table locks.
    static std::atomic<std::uint64_t> anonymous{0};
    std::string name = t.filename.empty() || t.filename == ":memory:" ? fmt::format("anon_{}", anonymous++) : t.filename;
    t.filename = "/" + name;
    t.vfs = "memdb";
    t.flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    return t;
  }
  t.flags |= read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (shared_cache) t.flags |= SQLITE_OPEN_SHAREDCACHE;
  if (private_cache) t.flags |= SQLITE_OPEN_PRIVATECACHE;
  if (t.immutable) {
    t.filename = "file:" + uri_path(t.filename) + "?immutable=1";
    t.flags |= SQLITE_OPEN_URI;
  }
  return t;
}

std::shared_ptr<SqliteShared> sqlite_shared(const SqliteTarget& target) {
  static std::mutex m;
  static std::map<std::string, std::weak_ptr<SqliteShared>> by_file;
  std::string key = target.memory ? "memdb:" + target.filename : target.filename;
  if (!target.memory) {
    // One gate per file, however it is spelled, also before the file exists.
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(target.filename, ec);
    if (!ec) key = canonical.string();
  }
  std::lock_guard lock(m);
  std::erase_if(by_file, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = by_file[key];
  if (auto existing = slot.lock()) return existing;
  auto made = std::make_shared<SqliteShared>(target);
  slot = made;
  return made;
}

std::unique_ptr<Conn> open_sqlite(const SqliteTarget& target, const DbConnectSettings& settings,
                                  std::shared_ptr<SqliteShared> shared) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(target.filename.c_str(), &db, target.flags, target.vfs);
  if (rc != SQLITE_OK) {
    auto e = sqlite_error(db, rc, DbError::Cause::connection);
    sqlite3_close_v2(db);
    throw e;
  }
  auto conn = std::make_unique<SqliteConn>(db, shared, std::chrono::milliseconds(settings.busy_timeout_ms));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(std::min<std::uint32_t>(settings.busy_timeout_ms, INT32_MAX)));
  static constexpr std::string_view kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
  bool writable = (target.flags & SQLITE_OPEN_READONLY) == 0 && !target.immutable;
  // An in-memory database has no file to keep a WAL in: SQLite keeps its own journal mode.
  if (writable && !target.memory) {
    conn->execute_script(fmt::format("PRAGMA journal_mode = {}", kModes[static_cast<int>(settings.journal_mode)]));
    // A log that grew under a burst shrinks back when it restarts.
    conn->execute_script("PRAGMA journal_size_limit = 67108864");
    shared->watch_wal(db);
  }
  conn->execute_script("PRAGMA foreign_keys = ON");
  conn->execute_script("PRAGMA synchronous = NORMAL");
  return conn;
}

}  // namespace tandemquill::db
