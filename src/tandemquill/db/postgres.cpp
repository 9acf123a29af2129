// Postgres connections over libpq: typed parameters in binary form, per-connection prepared
// statements, results decoded by column type.
#include <libpq-fe.h>
#include <poll.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "tandemquill/db/pool.hpp"

namespace tandemquill::db {

namespace {

// Once the cache holds this many statements, the next new statement outside a transaction first
// deallocates them all.
constexpr std::size_t kStatementCacheSize = 512;

// Type OIDs of the built-in types we bind or decode.
enum : Oid {
  kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26,
  kFloat4 = 700, kFloat8 = 701, kNumeric = 1700, kText = 25,
};

// Binds each value type to the 8-byte integer, double, text, bytea or boolean type.
Oid oid_of(Type t) {
  switch (t) {
    case Type::integer: return kInt8;
    case Type::real: return kFloat8;
    case Type::text: return kText;
    case Type::blob: return kBytea;
    case Type::boolean: return kBool;
    case Type::unknown: break;
  }
  return 0;  // the server infers it
}

// Any type not listed is decoded as text.
Type type_of_oid(Oid o) {
  switch (o) {
    case kBool: return Type::boolean;
    case kBytea: return Type::blob;
    case kInt2: case kInt4: case kInt8: case kOid: return Type::integer;
    case kFloat4: case kFloat8: case kNumeric: return Type::real;
    default: return Type::text;
  }
}

// libpq error messages end in a newline, so the trailing newline is removed before the message is
// stored.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string field(const PGresult* r, int code) {
  const char* f = PQresultErrorField(r, code);
  return f ? f : "";
}

struct ResultPtr {
  PGresult* r;
  explicit ResultPtr(PGresult* p) : r(p) {}
  ResultPtr(const ResultPtr&) = delete;
  ~ResultPtr() { PQclear(r); }
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes decode_bytea(const char* p, int len) {
  // Hex form: "\x0aff" gives 0x0a, 0xff. Any other form goes to PQunescapeBytea.
  if (len >= 2 && p[0] == '\\' && p[1] == 'x') {
    Bytes out;
    out.reserve((len - 2) / 2);
    for (int i = 2; i + 1 < len; i += 2) {
      int a = hex(p[i]), b = hex(p[i + 1]);
      if (a < 0 || b < 0) throw DbError::database(DbError::Cause::decode, "malformed bytea value");
      out.push_back(static_cast<std::uint8_t>(a * 16 + b));
    }
    return out;
  }
  std::size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &n);
  if (!raw) throw DbError::database(DbError::Cause::decode, "malformed bytea value");
  Bytes out(raw, raw + n);
  PQfreemem(raw);
  return out;
}

Value decode_cell(const PGresult* r, int row, int col, Oid type) {
  // A null value keeps its column's type.
  if (PQgetisnull(r, row, col)) return Value::null(type_of_oid(type));
  const char* p = PQgetvalue(r, row, col);
  int len = PQgetlength(r, row, col);
  switch (type) {
    // Results are requested in text form, where a boolean is "t" or "f".
    case kBool: return Value(len > 0 && p[0] == 't');
    case kInt2: case kInt4: case kInt8: case kOid: {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(p, p + len, v);
      // The whole cell must parse as an integer: "12x" or a value beyond 64 bits is rejected.
      if (ec != std::errc{} || end != p + len) throw DbError::database(DbError::Cause::decode, "malformed integer value");
      return Value(v);
    }
    case kNumeric: {
      // Sums and the like come back as numeric: keep integers exact.
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(p, p + len, v);
      // "42" stays the integer 42, while "1.5" or a value too large for 64 bits is read as a
      // double.
      if (ec == std::errc{} && end == p + len) return Value(v);
      return Value(std::strtod(p, nullptr));
    }
    case kFloat4: case kFloat8: return Value(std::strtod(p, nullptr));
    case kBytea: return Value(decode_bytea(p, len));
    default: return Value(std::string(p, len));
  }
}

// Matches libpq's message text, so only these start-up conditions are retried until the deadline.
bool transient_connect_failure(std::string_view msg) {
  // Nothing listens yet (refused, or no socket file), or the server is starting up.
  return msg.find("Connection refused") != std::string_view::npos ||
         msg.find("No such file or directory") != std::string_view::npos ||
         msg.find("the database system is starting up") != std::string_view::npos ||
         msg.find("the database system is not yet accepting connections") != std::string_view::npos;
}

class PgConn final : public Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {
    // Server notices are discarded instead of being printed by libpq's default processor.
    PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
  }
  ~PgConn() override { PQfinish(c_); }

  Backend backend() const noexcept override { return Backend::postgres; }

  std::int64_t execute_span(std::string_view sql, std::span<const Value> params) override {
    ResultPtr r(exec(sql, params));
    const char* n = PQcmdTuples(r.r);
    // Commands that report no row count give an empty string, which counts as 0.
    return n && *n ? std::strtoll(n, nullptr, 10) : 0;
  }

  std::vector<Row> query_span(std::string_view sql, std::span<const Value> params, std::size_t limit) override {
    ResultPtr r(exec(sql, params));
    const int ncols = PQnfields(r.r);
    int nrows = PQntuples(r.r);
    // A limit of 0 means all rows. Column names are read once and shared by every row.
    if (limit != 0 && static_cast<std::size_t>(nrows) > limit) nrows = static_cast<int>(limit);
    auto cols = std::make_shared<std::vector<std::string>>();
    std::vector<Oid> types(ncols);
    for (int j = 0; j < ncols; ++j) {
      cols->emplace_back(PQfname(r.r, j));
      types[j] = PQftype(r.r, j);
    }
    std::shared_ptr<const std::vector<std::string>> shared = std::move(cols);
    std::vector<Row> rows;
    rows.reserve(nrows);
    for (int i = 0; i < nrows; ++i) {
      std::vector<Value> values;
      values.reserve(ncols);
      for (int j = 0; j < ncols; ++j) values.push_back(decode_cell(r.r, i, j, types[j]));
      rows.emplace_back(shared, std::move(values));
    }
    return rows;
  }

  void execute_script(std::string_view sql) override {
    std::string text(sql);
    // PQexec takes the text with no parameters, so a script may hold several statements.
    ResultPtr r(PQexec(c_, text.c_str()));
    check(r.r);
  }

  bool healthy() noexcept override {
    if (broken_ || PQstatus(c_) != CONNECTION_OK || PQtransactionStatus(c_) != PQTRANS_IDLE) return false;
    // An idle connection has nothing to read: data waiting means the server is ending the
    // session (termination, shutdown) or something unexpected; either way open a fresh one.
    pollfd p{PQsocket(c_), POLLIN, 0};
    // A zero timeout makes poll a check that does not wait. A negative socket or a poll error also
    // counts as unhealthy.
    if (p.fd < 0 || ::poll(&p, 1, 0) != 0) return false;
    return true;
  }

 protected:
  void tx_commit() override {
    ResultPtr r(PQexec(c_, "COMMIT"));
    check(r.r);
    // COMMIT of a transaction that had failed answers ROLLBACK without an error.
    if (std::string_view(PQcmdStatus(r.r)) == "ROLLBACK")
      throw DbError::database(DbError::Cause::statement, "the transaction was rolled back: a statement in it failed");
  }

 private:
  PGresult* exec(std::string_view sql, std::span<const Value> params) {
    const int n = static_cast<int>(params.size());
    std::vector<Oid> types(n);
    std::vector<const char*> values(n);
    // Every parameter is sent in binary form (format 1). scratch is sized once, so the pointers
    // into it stay valid until the call.
    std::vector<int> lengths(n), formats(n, 1);
    std::vector<std::uint64_t> scratch(n);
    static const char kEmpty = 0;
    for (int i = 0; i < n; ++i) {
      const Value& v = params[i];
      types[i] = oid_of(v.type());
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::same_as<T, Null>) {
              values[i] = nullptr;
            } else if constexpr (std::same_as<T, std::int64_t>) {
              // Binary integers and doubles are sent big-endian, 8 bytes each.
              scratch[i] = to_network(static_cast<std::uint64_t>(x));
              values[i] = reinterpret_cast<const char*>(&scratch[i]);
              lengths[i] = 8;
            } else if constexpr (std::same_as<T, double>) {
              scratch[i] = to_network(std::bit_cast<std::uint64_t>(x));
              values[i] = reinterpret_cast<const char*>(&scratch[i]);
              lengths[i] = 8;
            } else if constexpr (std::same_as<T, bool>) {
              // A boolean is one byte, 1 or 0, held in the first byte of its scratch slot.
              reinterpret_cast<char*>(&scratch[i])[0] = x ? 1 : 0;
              values[i] = reinterpret_cast<const char*>(&scratch[i]);
              lengths[i] = 1;
            } else if constexpr (std::same_as<T, std::string>) {
              values[i] = x.data();
              lengths[i] = static_cast<int>(x.size());
            } else {
              // A null pointer would be SQL NULL: an empty blob is a zero-length value.
              values[i] = x.empty() ? &kEmpty : reinterpret_cast<const char*>(x.data());
              lengths[i] = static_cast<int>(x.size());
            }
          },
          v.storage());
    }
    // The key is the parameter type OIDs' bytes, then a NUL, then the SQL, so the same text bound
    // with other types gets its own prepared statement.
    std::string key(reinterpret_cast<const char*>(types.data()), types.size() * sizeof(Oid));
    key += '\0';
    key += sql;
    for (int attempt = 0;; ++attempt) {
      const std::string& name = prepared(key, sql, types);
      PGresult* r = PQexecPrepared(c_, name.c_str(), n, values.data(), lengths.data(), formats.data(), 0);
      try {
        check(r);
        return r;
      } catch (const DbError& e) {
        PQclear(r);
        // A schema change under a cached statement: prepare it again once.
        if (attempt == 0 && !in_tx_ && e.sqlstate() == "0A000" &&
            e.message().find("cached plan must not change result type") != std::string::npos) {
          forget(key);
          continue;
        }
        throw;
      }
    }
  }

  static std::uint64_t to_network(std::uint64_t v) {
    // On a little-endian host the bytes are swapped; on a big-endian host they are already in
    // network order.
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
    return v;
  }

  const std::string& prepared(const std::string& key, std::string_view sql, const std::vector<Oid>& types) {
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    // Inside a transaction the cache may grow past the cap and is trimmed after it ends.
    if (cache_.size() >= kStatementCacheSize && !in_tx_) {
      ResultPtr r(PQexec(c_, "DEALLOCATE ALL"));
      check(r.r);
      cache_.clear();
    }
    // counter_ is never reset, so names stay unique even after DEALLOCATE ALL.
    std::string name = fmt::format("tq_{}", ++counter_);
    std::string text(sql);
    ResultPtr r(PQprepare(c_, name.c_str(), text.c_str(), static_cast<int>(types.size()), types.data()));
    check(r.r);
    return cache_.emplace(key, std::move(name)).first->second;
  }

  void forget(const std::string& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return;
    std::string stmt = "DEALLOCATE " + it->second;
    cache_.erase(it);
    // The DEALLOCATE result is freed without a check, so even if it fails, exec still prepares the
    // statement again.
    ResultPtr r(PQexec(c_, stmt.c_str()));
  }

  // Throws for a failed result. Only the primary message and the SQLSTATE are kept: a DETAIL
  // line would carry the row's values into logs.
  void check(const PGresult* r) {
    auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    // An empty query also counts as success.
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return;
    if (PQstatus(c_) != CONNECTION_OK) {
      // broken_ makes healthy() false, so the pool closes this connection instead of reusing it.
      broken_ = true;
      std::string msg = trim(PQerrorMessage(c_));
      throw DbError(DbError::Kind::database, DbError::Cause::connection,
                    msg.empty() ? "the connection to the server was lost" : msg);
    }
    std::string primary = r ? field(r, PG_DIAG_MESSAGE_PRIMARY) : "";
    std::string state = r ? field(r, PG_DIAG_SQLSTATE) : "";
    if (primary.empty()) primary = trim(PQerrorMessage(c_));
    std::string text = state.empty() ? primary : fmt::format("{} (SQLSTATE {})", primary, state);
    // The constraint name travels separately, so callers can tell which constraint failed without
    // parsing the message.
    throw DbError(DbError::Kind::database, DbError::Cause::statement, std::move(text), 0, std::move(state),
                  r ? field(r, PG_DIAG_CONSTRAINT_NAME) : "");
  }

  PGconn* c_;
  std::unordered_map<std::string, std::string> cache_;
  std::uint64_t counter_ = 0;
};

// One connection attempt bounded by the deadline.
PGconn* connect_once(const std::string& url, DbPool::Clock::time_point deadline, std::string& error) {
  PGconn* c = PQconnectStart(url.c_str());
  if (!c) {
    error = "out of memory";
    return nullptr;
  }
  if (PQstatus(c) == CONNECTION_BAD) {
    error = trim(PQerrorMessage(c));
    PQfinish(c);
    return nullptr;
  }
  // After PQconnectStart, the loop first waits for the socket to become writable and then follows
  // what each PQconnectPoll asks for.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) return c;
    if (st == PGRES_POLLING_FAILED) {
      error = trim(PQerrorMessage(c));
      PQfinish(c);
      return nullptr;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - DbPool::Clock::now()).count();
    if (left <= 0) {
      error = "timed out while connecting to the server";
      PQfinish(c);
      return nullptr;
    }
    pollfd p{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    // Each wait lasts at most 1 s, so the deadline is checked again at least once a second. A
    // timeout or EINTR just goes round the loop again.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc < 0 && errno != EINTR) {
      error = fmt::format("poll failed: {}", std::strerror(errno));
      PQfinish(c);
      return nullptr;
    }
    if (rc > 0) st = PQconnectPoll(c);
  }
}

}  // namespace

// Parses the string with libpq and frees the options; a parse error becomes a DbError of cause
// url.
void check_postgres_url(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    std::string msg = err ? trim(err) : "out of memory";
    PQfreemem(err);
    throw DbError(DbError::Kind::database, DbError::Cause::url, fmt::format("invalid Postgres URL: {}", msg));
  }
  PQconninfoFree(opts);
}

std::unique_ptr<Conn> open_postgres(const std::string& url, DbPool::Clock::time_point deadline) {
  auto wait = std::chrono::milliseconds(10);
  for (;;) {
    std::string error;
    if (PGconn* c = connect_once(url, deadline, error)) return std::make_unique<PgConn>(c);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - DbPool::Clock::now());
    // A failure that is not transient, or one that happens with no time left, is thrown at once
    // with libpq's message.
    if (!transient_connect_failure(error) || left <= std::chrono::milliseconds(0))
      throw DbError(DbError::Kind::database, DbError::Cause::connection, error);
    // Growing waits, each at most a fifth of the time left.
    std::this_thread::sleep_for(std::min(wait, std::max(left / 5, std::chrono::milliseconds(1))));
    // Example: waits of 10, 20, 40 ms. With only 30 ms left, the cap is 6 ms, so that is the wait.
    wait *= 2;
  }
}

}  // namespace tandemquill::db
