// SQLite connections: per-connection settings, a prepared-statement cache, $N parameters bound
// by name.
#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "tandemquill/db/pool.hpp"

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

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st.stmt);
    sqlite3_close_v2(db_);
  }

  Backend backend() const noexcept override { return Backend::sqlite; }

  std::int64_t execute_span(std::string_view sql, std::span<const Value> params) override {
    Statement& st = prepare(sql);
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
    if (limit != 0 && rows.size() >= limit) return rows;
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
  // Through the statement cache: these run on every transaction.
  void tx_begin(bool immediate) override { execute_span(immediate ? "BEGIN IMMEDIATE" : "BEGIN", {}); }
  void tx_commit() override { execute_span("COMMIT", {}); }
  void tx_rollback() override {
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

std::unique_ptr<Conn> open_sqlite(const SqliteTarget& target, const DbConnectSettings& settings) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(target.filename.c_str(), &db, target.flags, target.vfs);
  if (rc != SQLITE_OK) {
    auto e = sqlite_error(db, rc, DbError::Cause::connection);
    sqlite3_close_v2(db);
    throw e;
  }
  auto conn = std::make_unique<SqliteConn>(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(std::min<std::uint32_t>(settings.busy_timeout_ms, INT32_MAX)));
  static constexpr std::string_view kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
  bool writable = (target.flags & SQLITE_OPEN_READONLY) == 0 && !target.immutable;
  // An in-memory database has no file to keep a WAL in: SQLite keeps its own journal mode.
  if (writable && !target.memory)
    conn->execute_script(fmt::format("PRAGMA journal_mode = {}", kModes[static_cast<int>(settings.journal_mode)]));
  conn->execute_script("PRAGMA foreign_keys = ON");
  conn->execute_script("PRAGMA synchronous = NORMAL");
  return conn;
}

}  // namespace tandemquill::db
