/*
 * Maps each ServerError kind to its log name, display prefix and HTTP status through one table
 * indexed by the kind, and derives the display, debug and HTTP-response forms from it. The
 * constructor fixes the display text once, so what(), display() and to_error_response all read the
 * same string. account_locked overwrites that text afterwards to add the seconds. has_text_payload
 * picks the kinds that show only their prefix, and is_generic picks the kinds whose text is hidden
 * from clients.
 */
#include "tandemquill/server_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tandemquill/log.hpp"

namespace tandemquill {
namespace {

struct VariantInfo {
  const char* name;
  const char* prefix;  // display text before the payload (whole text when no payload)
  int status;
};

// Rows are read by the enum's integer value, so they must stay in exactly the order of
// ServerError::Kind; a new kind needs its row at the same position.
constexpr VariantInfo kVariants[] = {
    {"Database", "", 500},
    {"Migrate", "migration error: ", 500},
    {"Unauthenticated", "authentication required", 401},
    {"AuthFailed", "authentication failed: ", 401},
    {"AuthExpired", "authentication expired", 401},
    {"Forbidden", "forbidden: insufficient permissions", 403},
    {"NotFound", "not found: ", 404},
    {"Conflict", "conflict: ", 409},
    {"InvalidInput", "invalid input: ", 422},
    {"UnsupportedMedia", "unsupported media type: ", 415},
    {"Crdt", "CRDT error: ", 500},
    {"Io", "IO error: ", 500},
    {"Jwt", "JWT error: ", 401},
    {"Json", "serialization error: ", 500},
    {"HierarchyCycle", "cycle detected in document hierarchy", 422},
    {"Join", "task join error", 500},
    {"Internal", "internal error: ", 500},
    {"RateLimitExceeded", "rate limit exceeded", 429},
    {"QuotaExceeded", "quota exceeded: ", 413},
    {"AccountLocked", "account temporarily locked: try again in ", 423},
};

// The cast value is used directly as the array index, with no bounds check.
const VariantInfo& info(ServerError::Kind k) { return kVariants[static_cast<int>(k)]; }

// For kinds returning false, any payload is ignored: display is the prefix alone and debug prints
// the bare name.
bool has_text_payload(ServerError::Kind k) {
  using K = ServerError::Kind;
  switch (k) {
    case K::Unauthenticated:
    case K::AuthExpired:
    case K::Forbidden:
    case K::HierarchyCycle:
    case K::Join:
    case K::RateLimitExceeded:
    case K::AccountLocked:
      return false;
    default:
      return true;
  }
}

}  // namespace

ServerError::ServerError(Kind k, std::string payload, std::exception_ptr source)
    : kind_(k), payload_(std::move(payload)), source_(source) {
  // Database has an empty prefix in the table, so its display prefix is supplied here instead.
  if (k == Kind::Database)
    display_ = "database error: " + payload_;  // the toolkit's short name is "database"
  else if (has_text_payload(k))
    display_ = std::string(info(k).prefix) + payload_;
  else
    display_ = info(k).prefix;
}

ServerError ServerError::account_locked(std::uint64_t seconds) {
  ServerError e(Kind::AccountLocked);
  e.seconds_ = seconds;
  // With 30 seconds this gives "account temporarily locked: try again in 30s".
  e.display_ = fmt::format("{}{}s", info(Kind::AccountLocked).prefix, seconds);
  return e;
}

std::string ServerError::debug() const {
  const char* name = info(kind_).name;
  if (kind_ == Kind::AccountLocked) return fmt::format("{}({})", name, seconds_);
  if (!has_text_payload(kind_)) return name;
  // The payload is JSON-encoded so it appears quoted and escaped: payload doc gives
  // NotFound("doc").
  return fmt::format("{}({})", name, nlohmann::json(payload_).dump());
}

bool ServerError::is_generic() const noexcept {
  switch (kind_) {
    case Kind::Database:
    case Kind::Migrate:
    case Kind::Io:
    case Kind::Json:
    case Kind::Join:
      return true;
    default:
      return false;
  }
}

int ServerError::http_status() const noexcept { return info(kind_).status; }

ErrorResponse to_error_response(const ServerError& e) {
  ErrorResponse r{e.http_status(), {}, {}};
  std::string text;
  // Generic kinds log their real text but answer a fixed message, so component error texts stay on
  // the server.
  if (e.is_generic()) {
    log::warn("tandemquill::server::shared", fmt::format("internal error: {}", e.display()));
    text = "internal server error";
  } else {
    text = e.display();
  }
  // Invalid UTF-8 in the text is replaced instead of making dump throw.
  r.body = nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (e.kind() == ServerError::Kind::AccountLocked)
    r.headers.emplace_back("retry-after", std::to_string(e.locked_seconds()));
  return r;
}

}  // namespace tandemquill
