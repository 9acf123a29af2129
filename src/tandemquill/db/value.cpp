// Values, rows, errors and transactions shared by both backends.
#include <string>

#include <fmt/format.h>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

std::string_view backend_name(Backend b) noexcept {
  // Every value other than sqlite maps to "postgres".
  return b == Backend::sqlite ? "sqlite" : "postgres";
}

namespace {
// The kind prefix goes only into what() through std::runtime_error. message() keeps the bare text,
// because the constructor stores it separately.
std::string display(DbError::Kind kind, const std::string& message) {
  switch (kind) {
    case DbError::Kind::database: return "database error: " + message;
    case DbError::Kind::migrate: return "migration error: " + message;
    case DbError::Kind::internal: return "internal error: " + message;
  }
  // This is reached only for a Kind value outside the listed enumerators.
  return message;
}
}  // namespace

DbError::DbError(Kind kind, Cause cause, std::string message, int sqlite_code, std::string sqlstate,
                 std::string constraint)
    : std::runtime_error(display(kind, message)),
      kind_(kind),
      cause_(cause),
      message_(std::move(message)),
      sqlite_code_(sqlite_code),
      sqlstate_(std::move(sqlstate)),
      constraint_(std::move(constraint)) {}

// An SQLite error carries a result code and a Postgres error carries a SQLSTATE, so checking both
// fields lets one test cover either backend.
bool DbError::is_unique_violation() const noexcept {
  // SQLITE_CONSTRAINT_PRIMARYKEY, SQLITE_CONSTRAINT_UNIQUE
  return sqlite_code_ == 1555 || sqlite_code_ == 2067 || sqlstate_ == "23505";
}

bool DbError::is_foreign_key_violation() const noexcept {
  return sqlite_code_ == 787 || sqlstate_ == "23503";
}

bool DbError::is_busy() const noexcept {
  // SQLite extended result codes hold the primary code in their low byte, so masking folds every
  // extended variant into its primary code. For example, 261 is 0x105 and masks to 5.
  int primary = sqlite_code_ & 0xff;
  return primary == 5 || primary == 6 || sqlstate_ == "40001" || sqlstate_ == "40P01" || sqlstate_ == "55P03";
}

ServerError to_server_error(const DbError& e) {
  // The original error is kept as an exception_ptr and passed as the source for database and
  // migrate errors. Internal errors carry only the message.
  auto source = std::make_exception_ptr(e);
  switch (e.kind()) {
    case DbError::Kind::database: return ServerError::database(e.message(), source);
    case DbError::Kind::migrate: return ServerError::migrate(e.message(), source);
    case DbError::Kind::internal: return ServerError::internal(e.message());
  }
  return ServerError::database(e.message(), source);
}

void rethrow_as_server_error() {
  try {
    // This must be called inside a catch block. It rethrows the exception in flight, converts a
    // DbError and lets any other exception propagate unchanged. With no exception in flight,
    // throw; calls std::terminate.
    throw;
  } catch (const DbError& e) {
    throw to_server_error(e);
  }
}

Type Value::type() const noexcept {
  // Each case number is the position of an alternative in the variant, so reordering the variant's
  // types would break this mapping. A null stores its own declared type, so a typed NULL still
  // reports that type.
  switch (v_.index()) {
    case 0: return std::get<Null>(v_).type;
    case 1: return Type::integer;
    case 2: return Type::real;
    case 3: return Type::text;
    case 4: return Type::blob;
    case 5: return Type::boolean;
  }
  return Type::unknown;
}

// ---- rows ----

std::optional<std::size_t> Row::find(std::string_view column) const noexcept {
  // This is a linear search by exact name; when two columns share a name, the first one wins.
  const auto& cols = *columns_;
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == column) return i;
  return std::nullopt;
}

const Value& Row::at(std::size_t index) const {
  // An out-of-range index raises a decode error instead of reading past the end.
  if (index >= values_.size())
    throw DbError::database(DbError::Cause::decode,
                            fmt::format("no column at index {} (the row has {})", index, values_.size()));
  return values_[index];
}

const Value& Row::at(std::string_view column) const {
  auto i = find(column);
  if (!i) throw DbError::database(DbError::Cause::decode, fmt::format("no column named \"{}\" in the result", column));
  return values_[*i];
}

namespace detail {

namespace {
std::string_view type_name(const Value& v) {
  if (v.is_null()) return "NULL";
  switch (v.type()) {
    case Type::integer: return "an integer";
    case Type::real: return "a real";
    case Type::text: return "text";
    case Type::blob: return "a blob";
    case Type::boolean: return "a boolean";
    case Type::unknown: break;
  }
  return "an unknown value";
}
}  // namespace

void throw_decode(std::string_view column, std::string_view wanted, const Value& got) {
  throw DbError::database(DbError::Cause::decode,
                          fmt::format("column \"{}\": expected {}, found {}", column, wanted, type_name(got)));
}

std::int64_t decode_i64(const Value& v, std::string_view column) {
  // Only the integer alternative is accepted; a NULL, real or text value throws.
  if (auto* i = std::get_if<std::int64_t>(&v.storage())) return *i;
  throw_decode(column, "an integer", v);
}

double decode_f64(const Value& v, std::string_view column) {
  if (auto* d = std::get_if<double>(&v.storage())) return *d;
  // An integer widens to double, so an integer column can be read as real. decode_i64 refuses the
  // reverse.
  if (auto* i = std::get_if<std::int64_t>(&v.storage())) return static_cast<double>(*i);
  throw_decode(column, "a real", v);
}

bool decode_bool(const Value& v, std::string_view column) {
  if (auto* b = std::get_if<bool>(&v.storage())) return *b;
  // Integers decode as booleans, with any nonzero value read as true: for example, 2 reads as true
  // and 0 as false.
  if (auto* i = std::get_if<std::int64_t>(&v.storage())) return *i != 0;
  throw_decode(column, "a boolean", v);
}

std::string decode_text(const Value& v, std::string_view column) {
  if (auto* s = std::get_if<std::string>(&v.storage())) return *s;
  throw_decode(column, "text", v);
}

Bytes decode_blob(const Value& v, std::string_view column) {
  if (auto* b = std::get_if<Bytes>(&v.storage())) return *b;
  throw_decode(column, "a blob", v);
}

}  // namespace detail

// ---- connections and transactions ----

Row Conn::need(std::vector<Row>&& rows) {
  // Only the first row is kept; any extra rows are dropped without an error.
  if (rows.empty()) throw DbError::database(DbError::Cause::row_not_found, "no rows returned by a query that expected one");
  return std::move(rows.front());
}

Transaction::Transaction(Conn& conn, Conn::TxMode mode) : conn_(&conn) {
  // Nested transactions are refused; WriteScope checks in_transaction() so it can join the open
  // transaction instead.
  if (conn.in_tx_) {
    conn_ = nullptr;
    throw DbError::database(DbError::Cause::usage, "a transaction is already open on this connection");
  }
  // Only a write transaction on SQLite asks tx_begin for an immediate start. On Postgres the mode
  // makes no difference here.
  bool immediate = mode == Conn::TxMode::write && conn.is_sqlite();
  conn.tx_begin(immediate);
  // in_tx_ is set only after the begin succeeds, so a failed begin leaves the connection free for
  // another transaction.
  conn.in_tx_ = true;
}

Transaction::~Transaction() {
  // An unfinished transaction rolls back when it is destroyed, including during stack unwinding.
  if (conn_) rollback();
}

void Transaction::commit() {
  // Committing twice, or committing after a rollback, throws a usage error.
  if (!conn_) throw DbError::database(DbError::Cause::usage, "the transaction is already finished");
  // If tx_commit throws, conn_ stays set and in_tx_ stays true, so the destructor then attempts a
  // rollback.
  conn_->tx_commit();
  conn_->in_tx_ = false;
  conn_ = nullptr;
}

void Transaction::rollback() {
  if (!conn_) return;
  // conn_ is cleared before the rollback, so a second rollback or the destructor does nothing
  // more.
  Conn* c = std::exchange(conn_, nullptr);
  try {
    c->tx_rollback();
  } catch (...) {
    // The connection's state is unknown now; the pool closes it instead of reusing it.
    c->broken_ = true;
  }
  // This is cleared even after a failed rollback, so the connection is never left marked as being
  // inside a transaction.
  c->in_tx_ = false;
}

}  // namespace tandemquill::db
