// One document session of a collaboration connection: who it is, which services it reaches,
// and the token state it shares with the other documents of the same connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "tandemquill/config.hpp"
#include "tandemquill/role.hpp"
#include "tandemquill/sync/ports.hpp"

namespace tandemquill::sync {

// The token behind a connection; replaced as a whole by a refresh, seen by every document.
class TokenCells {
 public:
  std::int64_t expiry() const noexcept { return expiry_.load(std::memory_order_acquire); }
  std::int64_t issued_at() const noexcept { return issued_at_.load(std::memory_order_acquire); }
  std::optional<std::string> token_id() const {
    std::shared_lock lock(id_mutex_);
    return id_;
  }
  void set(std::int64_t expiry, std::int64_t issued_at, std::optional<std::string> id) {
    {
      std::unique_lock lock(id_mutex_);
      id_ = std::move(id);
    }
    issued_at_.store(issued_at, std::memory_order_release);
    expiry_.store(expiry, std::memory_order_release);
  }

 private:
  std::atomic<std::int64_t> expiry_{0};     // unix seconds, 0 = never
  std::atomic<std::int64_t> issued_at_{0};  // unix seconds, 0 = unknown
  mutable std::shared_mutex id_mutex_;
  std::optional<std::string> id_;
};

struct DocContext {
  std::string doc_id;  // canonical: what the engine, storage and hooks see
  // The document's name as this client spells it: every frame to the client carries it, so a
  // client matching frames by its own name finds them.
  std::string name;
  std::string user_id;
  std::string subject;     // empty for anonymous connections
  std::string role_claim;  // the token's role claim; "anonymous" without a token
  std::shared_ptr<const SyncServices> services;
  std::shared_ptr<TokenCells> token;
  SessionId session_id = 0;
  std::uint64_t size_limit = 0;  // bytes, 0 = none
  bool is_service = false;       // role claim "service" or "admin"
  config::EncryptionMode encryption_mode = config::EncryptionMode::none;
  config::CreatorRole creator_role = config::CreatorRole::owner;
  std::optional<Role> role;
};

// Unix seconds; a clock before 1970 reads 0.
std::int64_t unix_now() noexcept;

// Whether the session's token has expired: never for service sessions or a zero expiry,
// otherwise from the start of the expiry second.
bool session_token_expired(const DocContext& ctx, std::int64_t now = unix_now()) noexcept;

}  // namespace tandemquill::sync
