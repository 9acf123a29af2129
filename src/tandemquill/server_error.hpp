// ServerError: the one error type of the whole server. Storage, services, extension hooks
// and HTTP handlers all fail with it (thrown as an exception); the HTTP layer maps it to a
// status and the body {"error": text}.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandemquill {

class ServerError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    Database,
    Migrate,
    Unauthenticated,
    AuthFailed,
    AuthExpired,
    Forbidden,
    NotFound,
    Conflict,
    InvalidInput,
    UnsupportedMedia,
    Crdt,
    Io,
    Jwt,
    Json,
    HierarchyCycle,
    Join,
    Internal,
    RateLimitExceeded,
    QuotaExceeded,
    AccountLocked,
  };

  // Variants without payload.
  static ServerError unauthenticated() { return ServerError(Kind::Unauthenticated); }
  static ServerError auth_expired() { return ServerError(Kind::AuthExpired); }
  static ServerError forbidden() { return ServerError(Kind::Forbidden); }
  static ServerError hierarchy_cycle() { return ServerError(Kind::HierarchyCycle); }
  static ServerError rate_limit_exceeded() { return ServerError(Kind::RateLimitExceeded); }

  // Variants with a text chosen by the raiser.
  static ServerError auth_failed(std::string t) { return ServerError(Kind::AuthFailed, std::move(t)); }
  static ServerError not_found(std::string t) { return ServerError(Kind::NotFound, std::move(t)); }
  static ServerError conflict(std::string t) { return ServerError(Kind::Conflict, std::move(t)); }
  static ServerError invalid_input(std::string t) { return ServerError(Kind::InvalidInput, std::move(t)); }
  static ServerError unsupported_media(std::string t) { return ServerError(Kind::UnsupportedMedia, std::move(t)); }
  static ServerError crdt(std::string t) { return ServerError(Kind::Crdt, std::move(t)); }
  static ServerError internal(std::string t) { return ServerError(Kind::Internal, std::move(t)); }
  static ServerError quota_exceeded(std::string t) { return ServerError(Kind::QuotaExceeded, std::move(t)); }
  static ServerError account_locked(std::uint64_t seconds);

  // Wrapped errors of the components underneath: `text` is the component error's own text,
  // `source` the component error itself (kept for logging and the error chain).
  static ServerError database(std::string text, std::exception_ptr source = nullptr) {
    return ServerError(Kind::Database, std::move(text), source);
  }
  static ServerError migrate(std::string text, std::exception_ptr source = nullptr) {
    return ServerError(Kind::Migrate, std::move(text), source);
  }
  static ServerError io(std::string text, std::exception_ptr source = nullptr) {
    return ServerError(Kind::Io, std::move(text), source);
  }
  static ServerError jwt(std::string text, std::exception_ptr source = nullptr) {
    return ServerError(Kind::Jwt, std::move(text), source);
  }
  static ServerError json(std::string text, std::exception_ptr source = nullptr) {
    return ServerError(Kind::Json, std::move(text), source);
  }
  static ServerError join(std::exception_ptr source = nullptr) { return ServerError(Kind::Join, {}, source); }

  Kind kind() const noexcept { return kind_; }
  // The raiser's text (or the wrapped component's text); empty for payload-free variants.
  const std::string& payload() const noexcept { return payload_; }
  std::uint64_t locked_seconds() const noexcept { return seconds_; }
  std::exception_ptr source() const noexcept { return source_; }

  // The display text: the error's message in logs, hook results and HTTP bodies.
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }
  // Variant name and payload, for logs only: NotFound("x"), AccountLocked(30).
  std::string debug() const;

  // One of Database, Migrate, Io, Json, Join: its text never reaches a client.
  bool is_generic() const noexcept;
  int http_status() const noexcept;

 private:
  explicit ServerError(Kind k, std::string payload = {}, std::exception_ptr source = nullptr);

  Kind kind_;
  std::string payload_;
  std::uint64_t seconds_ = 0;
  std::exception_ptr source_;
  std::string display_;
};

// The response an error becomes over HTTP: status, compact JSON body, extra headers.
struct ErrorResponse {
  int status;
  std::string body;  // {"error":"..."}
  std::vector<std::pair<std::string, std::string>> headers;  // besides content-type
  static constexpr std::string_view content_type = "application/json";
};

// Generic variants log "internal error: {display}" at WARN (target
// tandemquill::server::shared) and answer "internal server error".
ErrorResponse to_error_response(const ServerError& e);

}  // namespace tandemquill
