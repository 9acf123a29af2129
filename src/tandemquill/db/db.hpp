// The one database layer: a handle over SQLite or Postgres with one connection pool, values and
// rows shared by both backends, one error type, RAII transactions.
//
// Storage code is written as plain synchronous functions over a `Conn` and awaited with
//   co_await db.run([&](db::Conn& c) { ... statements or a transaction ... });
// The closure runs entirely on a database thread with a pooled connection; nothing database-side
// is ever held across a co_await on an I/O thread.
//
// Closures given to run/transact capture by reference (see Db::run).
//
// SQL texts use numbered placeholders $1..$n on both backends (SQLite binds them by name, so a
// number may repeat or appear out of order); `c.backend()` picks a per-dialect text where needed.
//
// API changes after the first landing are listed here:
//   - open_at_start takes config::ServerConfig and config::DatabaseConfig (StartupSettings and
//     db::is_postgres are gone: DatabaseConfig::is_postgres decides).
//   - Conn::discard() added.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tandemquill/blocking.hpp"
#include "tandemquill/server_error.hpp"

namespace tandemquill::config {
struct ServerConfig;
struct DatabaseConfig;
}  // namespace tandemquill::config

namespace tandemquill::db {

enum class Backend : std::uint8_t { sqlite = 0, postgres = 1 };
std::string_view backend_name(Backend b) noexcept;

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Errors

// Every failure of the layer. `what()` is the display text: "database error: {message}" for
// database failures, "migration error: {message}" for the migration runner, "internal error:
// {message}" for misconfiguration. The message holds the backend's primary text only, never
// the values a Postgres DETAIL would show.
class DbError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { database, migrate, internal };
  // Why a database error happened, where the layer itself knows.
  enum class Cause : std::uint8_t {
    statement,      // the backend refused a statement (see code/sqlstate)
    connection,     // opening or using a connection failed
    pool_timeout,   // no connection could be had within the acquire timeout
    row_not_found,  // a query that needs one row found none
    decode,         // a column is missing, NULL where not optional, or of another type
    usage,          // misuse of the API (bad parameter count, nested transaction...)
    url,            // the database URL is malformed
  };

  DbError(Kind kind, Cause cause, std::string message, int sqlite_code = 0, std::string sqlstate = {},
          std::string constraint = {});
  static DbError database(Cause cause, std::string message) { return {Kind::database, cause, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  Cause cause() const noexcept { return cause_; }
  // The backend's own text without the display prefix.
  const std::string& message() const noexcept { return message_; }
  // SQLite extended result code (0 when not from SQLite).
  int sqlite_code() const noexcept { return sqlite_code_; }
  // Postgres SQLSTATE (empty when not from Postgres).
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  // Name of the violated constraint where Postgres reports one.
  const std::string& constraint() const noexcept { return constraint_; }

  // A primary-key or unique constraint (SQLite 1555/2067, Postgres 23505).
  bool is_unique_violation() const noexcept;
  // SQLite 787, Postgres 23503.
  bool is_foreign_key_violation() const noexcept;
  // SQLite BUSY/LOCKED (any extended code), Postgres 40001/40P01/55P03.
  bool is_busy() const noexcept;
  bool is_pool_timeout() const noexcept { return cause_ == Cause::pool_timeout; }
  bool is_row_not_found() const noexcept { return cause_ == Cause::row_not_found; }

 private:
  Kind kind_;
  Cause cause_;
  std::string message_;
  int sqlite_code_;
  std::string sqlstate_;
  std::string constraint_;
};

// The server-wide error for a database error: variant Database, Migrate or Internal carrying
// the message; the DbError itself stays reachable through source().
ServerError to_server_error(const DbError& e);
// Inside a catch block: rethrows a DbError as ServerError, anything else unchanged.
[[noreturn]] void rethrow_as_server_error();

// ---------------------------------------------------------------------------------------------
// Values

// The declared type of a value; a NULL keeps one too, so Postgres parameters are always typed.
enum class Type : std::uint8_t { unknown = 0, integer, real, text, blob, boolean };

struct Null {
  Type type = Type::unknown;
  bool operator==(const Null&) const = default;
};

// One SQL value: parameter or column. Text is UTF-8; blobs may be empty (stored as zero-length,
// never as NULL).
class Value {
 public:
  using Storage = std::variant<Null, std::int64_t, double, std::string, Bytes, bool>;

  Value() = default;  // untyped NULL
  Value(std::nullptr_t) {}
  Value(Null n) : v_(n) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(checked_i64(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(std::span<const std::uint8_t> b) : v_(Bytes(b.begin(), b.end())) {}
  // An absent optional is a NULL of the optional's type.
  template <class T>
  Value(const std::optional<T>& o) : v_(o ? Value(*o).v_ : Storage(Null{type_of<T>()})) {}
  template <class T>
  Value(std::optional<T>&& o) : v_(o ? Value(std::move(*o)).v_ : Storage(Null{type_of<T>()})) {}

  static Value null(Type t) { return Value(Null{t}); }

  Type type() const noexcept;
  bool is_null() const noexcept { return std::holds_alternative<Null>(v_); }
  const Storage& storage() const noexcept { return v_; }
  Storage& storage() noexcept { return v_; }

  bool operator==(const Value&) const = default;

  template <class T>
  static constexpr Type type_of() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::same_as<U, bool>) return Type::boolean;
    else if constexpr (std::integral<U>) return Type::integer;
    else if constexpr (std::floating_point<U>) return Type::real;
    else if constexpr (std::same_as<U, Bytes> || std::same_as<U, std::span<const std::uint8_t>>) return Type::blob;
    else if constexpr (std::convertible_to<U, std::string_view>) return Type::text;
    else return Type::unknown;
  }

 private:
  template <class T>
  static std::int64_t checked_i64(T i) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (i > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
        throw DbError::database(DbError::Cause::usage, "integer parameter out of the signed 64-bit range");
    }
    return static_cast<std::int64_t>(i);
  }

  Storage v_;
};

using Params = std::vector<Value>;

// ---------------------------------------------------------------------------------------------
// Rows

// One result row, decoded by column name (or index). A missing column, a NULL where a
// non-optional type is asked for, or a value of another type throws DbError (Cause::decode).
// Booleans decode from BOOLEAN or from any integer (non-zero is true).
// Supported T: std::int64_t, std::int32_t, std::uint32_t, std::uint64_t (range-checked), double,
// bool, std::string, Bytes, Value, and std::optional of each.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const noexcept { return values_.size(); }
  const std::vector<std::string>& columns() const noexcept { return *columns_; }
  // Index of a column, or nothing.
  std::optional<std::size_t> find(std::string_view column) const noexcept;
  bool has(std::string_view column) const noexcept { return find(column).has_value(); }

  const Value& at(std::size_t index) const;
  const Value& at(std::string_view column) const;
  bool is_null(std::string_view column) const { return at(column).is_null(); }

  template <class T>
  T get(std::string_view column) const {
    return decode<T>(at(column), column);
  }
  template <class T>
  T get(std::size_t index) const {
    return decode<T>(at(index), index < columns_->size() ? std::string_view((*columns_)[index]) : "?");
  }

 private:
  template <class T>
  static T decode(const Value& v, std::string_view column);

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

namespace detail {
[[noreturn]] void throw_decode(std::string_view column, std::string_view wanted, const Value& got);
std::int64_t decode_i64(const Value& v, std::string_view column);
double decode_f64(const Value& v, std::string_view column);
bool decode_bool(const Value& v, std::string_view column);
std::string decode_text(const Value& v, std::string_view column);
Bytes decode_blob(const Value& v, std::string_view column);
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
T Row::decode(const Value& v, std::string_view column) {
  if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) return std::nullopt;
    return decode<typename T::value_type>(v, column);
  } else if constexpr (std::same_as<T, Value>) {
    return v;
  } else if constexpr (std::same_as<T, bool>) {
    return detail::decode_bool(v, column);
  } else if constexpr (std::same_as<T, std::int64_t>) {
    return detail::decode_i64(v, column);
  } else if constexpr (std::integral<T>) {
    std::int64_t i = detail::decode_i64(v, column);
    if (!std::in_range<T>(i)) detail::throw_decode(column, "an integer in range", v);
    return static_cast<T>(i);
  } else if constexpr (std::same_as<T, double>) {
    return detail::decode_f64(v, column);
  } else if constexpr (std::same_as<T, std::string>) {
    return detail::decode_text(v, column);
  } else if constexpr (std::same_as<T, Bytes>) {
    return detail::decode_blob(v, column);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

// ---------------------------------------------------------------------------------------------
// Connections and transactions

class Transaction;

// One open connection of either backend. Used from one thread at a time (a database thread);
// never kept beyond the closure or lease that handed it out.
class Conn {
 public:
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  virtual Backend backend() const noexcept = 0;
  bool is_sqlite() const noexcept { return backend() == Backend::sqlite; }
  bool is_postgres() const noexcept { return backend() == Backend::postgres; }

  // Runs one statement; returns the number of rows changed.
  std::int64_t execute(std::string_view sql, std::initializer_list<Value> params = {}) {
    return execute_span(sql, {params.begin(), params.size()});
  }
  std::int64_t execute(std::string_view sql, const Params& params) { return execute_span(sql, params); }

  // All rows, in the statement's order.
  std::vector<Row> query(std::string_view sql, std::initializer_list<Value> params = {}) {
    return query_span(sql, {params.begin(), params.size()}, 0);
  }
  std::vector<Row> query(std::string_view sql, const Params& params) { return query_span(sql, params, 0); }

  // The first row, or nothing.
  std::optional<Row> query_opt(std::string_view sql, std::initializer_list<Value> params = {}) {
    return first(query_span(sql, {params.begin(), params.size()}, 1));
  }
  std::optional<Row> query_opt(std::string_view sql, const Params& params) { return first(query_span(sql, params, 1)); }

  // The first row; none is an error (Cause::row_not_found).
  Row query_one(std::string_view sql, std::initializer_list<Value> params = {}) {
    return need(query_span(sql, {params.begin(), params.size()}, 1));
  }
  Row query_one(std::string_view sql, const Params& params) { return need(query_span(sql, params, 1)); }

  // The first column of the first row; no row is an error.
  template <class T>
  T scalar(std::string_view sql, std::initializer_list<Value> params = {}) {
    return query_one(sql, params).template get<T>(std::size_t{0});
  }
  template <class T>
  T scalar(std::string_view sql, const Params& params) {
    return query_one(sql, params).template get<T>(std::size_t{0});
  }

  // Runs a script of several statements without parameters (migrations, set-up).
  virtual void execute_script(std::string_view sql) = 0;

  // Opens a transaction on this connection. A write transaction on SQLite takes the write lock
  // at once ("BEGIN IMMEDIATE"), so a read-then-write cannot deadlock against another writer;
  // a read transaction is a plain deferred "BEGIN". On Postgres both are "BEGIN".
  enum class TxMode : std::uint8_t { write, read };
  Transaction transaction(TxMode mode = TxMode::write);
  bool in_transaction() const noexcept { return in_tx_; }

  // Core entry points of the backends. `limit` 0 fetches every row.
  virtual std::int64_t execute_span(std::string_view sql, std::span<const Value> params) = 0;
  virtual std::vector<Row> query_span(std::string_view sql, std::span<const Value> params, std::size_t limit) = 0;

  // The pool asks whether the connection may be handed out again (tested before each hand-out).
  virtual bool healthy() noexcept = 0;
  std::chrono::steady_clock::time_point opened_at() const noexcept { return opened_at_; }
  // Makes the pool close this connection instead of reusing it (its session state is unknown,
  // e.g. a session lock could not be released).
  void discard() noexcept { broken_ = true; }

 protected:
  Conn() = default;
  friend class Transaction;
  // Transaction statements; a backend overrides them where it must check more.
  virtual void tx_begin(bool immediate) { execute_script(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }
  virtual void tx_commit() { execute_script("COMMIT"); }
  virtual void tx_rollback() { execute_script("ROLLBACK"); }
  bool in_tx_ = false;
  bool broken_ = false;  // a failure left the connection in an unknown state: never reuse it
  std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();

 private:
  static std::optional<Row> first(std::vector<Row>&& rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  }
  static Row need(std::vector<Row>&& rows);
};

// An open transaction; rolled back when destroyed without commit(), e.g. by an exception.
class Transaction {
 public:
  Transaction(Conn& conn, Conn::TxMode mode);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  void commit();
  void rollback();
  Conn& conn() const { return *conn_; }

 private:
  Conn* conn_;
};

inline Transaction Conn::transaction(TxMode mode) { return Transaction(*this, mode); }

// ---------------------------------------------------------------------------------------------
// The pool and the handle

// Pool behaviour; the defaults are the server's. Tests shorten the timeouts.
struct PoolSettings {
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds slow_acquire_warning{2'000};
};

enum class JournalMode : std::uint8_t { delete_, truncate, persist, memory, wal, off };

struct DbConnectSettings {
  std::uint32_t max_connections = 32;
  std::uint32_t busy_timeout_ms = 5000;
  JournalMode journal_mode = JournalMode::wal;
  PoolSettings pool{};
};

class DbPool;  // the connection pool of one backend (db/pool.hpp)

// A connection borrowed from the pool; goes back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<DbPool> pool, std::unique_ptr<Conn> conn);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  explicit operator bool() const noexcept { return conn_ != nullptr; }

 private:
  std::shared_ptr<DbPool> pool_;
  std::unique_ptr<Conn> conn_;
};

// The database handle. Cheap to copy; every copy shares one pool and one set of database threads.
class Db {
 public:
  // SQLite: "sqlite:path", "sqlite://path", "sqlite:///abs/path", query parameters mode
  // (ro, rw, rwc, memory), cache (shared, private), immutable (true/false/1/0).
  static Db connect(std::string_view url, const DbConnectSettings& settings);
  // Postgres: a libpq URL or keyword string; only max_connections and pool apply.
  static Db connect_postgres(std::string_view url, const DbConnectSettings& settings);
  // A fresh in-memory SQLite database shared by the connections of its pool and by nobody else.
  static Db connect_in_memory();
  static Db connect_in_memory(const DbConnectSettings& settings);

  Backend backend() const noexcept;
  bool is_sqlite() const noexcept { return backend() == Backend::sqlite; }
  bool is_postgres() const noexcept { return backend() == Backend::postgres; }
  std::uint32_t max_connections() const noexcept;

  // Runs f(Conn&) on a database thread with a pooled connection and resumes the caller on its
  // own executor with f's result or exception. The wait for a connection counts from this call.
  // Inside f the layer throws DbError; one that escapes f reaches the caller as ServerError
  // (to_server_error), so storage methods map the cases they expect (e.g. a unique violation
  // to Conflict) inside f and leave the rest.
  //
  // Capture by reference: the caller is suspended until f has run, so its locals outlive f.
  // Closures that own values are refused at compile time because g++ 12 destroys a closure
  // temporary inside a co_await expression twice (a double free for a captured string).
  template <class F>
  auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Conn&>> {
    static_assert(std::is_trivially_destructible_v<F>,
                  "Db::run: capture by reference ([&]); g++ 12 destroys closure temporaries in co_await twice");
    // The frame keeps the pool and the threads alive; the job itself holds only plain values.
    auto pool = pool_;
    auto threads = threads_;
    auto job = [p = pool.get(), f = std::move(f), deadline = acquire_deadline()]() mutable {
      try {
        Lease lease = acquire_from(*p, deadline);
        return f(*lease);
      } catch (const DbError&) {
        rethrow_as_server_error();
      }
    };
    co_return co_await threads->run(std::move(job));
  }

  // Runs f(Conn&) inside a write transaction committed when f returns normally.
  template <class F>
  auto transact(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Conn&>> {
    static_assert(std::is_trivially_destructible_v<F>,
                  "Db::transact: capture by reference ([&]); g++ 12 destroys closure temporaries in co_await twice");
    auto job = [f = std::move(f)](Conn& c) mutable {
      auto tx = c.transaction();
      if constexpr (std::is_void_v<std::invoke_result_t<F&, Conn&>>) {
        f(c);
        tx.commit();
      } else {
        auto r = f(c);
        tx.commit();
        return r;
      }
    };
    co_return co_await run(std::move(job));
  }

  // Blocking access for code already on a blocking thread (start-up, console, tests).
  Lease acquire() const;

  // Applies the embedded migrations of this backend (SQLite first baselines a legacy file).
  // Blocking; throws DbError of kind migrate (runner failures) or database (baselining).
  void migrate() const;

  // The pool's counters, for metrics and tests.
  struct Stats {
    std::uint32_t open = 0;     // connections open (idle + leased + being opened)
    std::uint32_t idle = 0;
    std::uint32_t waiting = 0;  // callers waiting for a connection
  };
  Stats stats() const;

  const std::shared_ptr<DbPool>& pool() const noexcept { return pool_; }
  blocking::Pool& threads() const noexcept { return *threads_; }

 private:
  Db(std::shared_ptr<DbPool> pool, std::uint32_t threads);
  std::chrono::steady_clock::time_point acquire_deadline() const;
  static Lease acquire_from(DbPool& pool, std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<DbPool> pool_;
  std::shared_ptr<blocking::Pool> threads_;
};

// ---------------------------------------------------------------------------------------------
// Opening at start

// The URL, or DbError kind internal "database.backend = postgres requires database.url".
std::string require_postgres_url(const std::optional<std::string>& url);

// How the start-up retries Postgres; the defaults are the server's.
struct BootRetry {
  int max_attempts = 6;
  std::chrono::milliseconds first_delay{500};
  std::chrono::milliseconds max_delay{10'000};
  PoolSettings pool{};
  // Sleeps between attempts; tests replace it.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Opens the database the way the server starts, from [server] and [database]: in-memory when
// db_path is ":memory:" and no URL is set, else Postgres (with the boot retry) when the section
// says so, else the SQLite file (database.url, or "sqlite://" and db_path). Does not migrate.
// Blocking.
Db open_at_start(const config::ServerConfig& server, const config::DatabaseConfig& database,
                 const BootRetry& retry = {});

// The Postgres boot retry around Db::connect_postgres.
Db connect_postgres_with_retry(const std::string& url, const DbConnectSettings& settings, const BootRetry& retry);

}  // namespace tandemquill::db
