// Identity: password hashing, signed tokens (HS256), token validation with its caches,
// public-key challenges and the small credential helpers shared by the auth endpoints.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tandemquill/blocking.hpp"
#include "tandemquill/config.hpp"
#include "tandemquill/server_error.hpp"

namespace tandemquill::revocation {
class RevocationCache;
class RevocationWatcher;
}
namespace tandemquill::db {
class Db;
}

namespace tandemquill::identity {

// ---- claims and tokens ----

struct Claims {
  std::string sub;
  std::string username;
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
  std::string role;
  std::optional<std::string> uid;
  std::optional<std::string> scope;
  std::optional<std::string> jti;

  // A scope of "media:" followed by anything (byte-exact prefix).
  bool is_media_scoped() const noexcept;
  bool operator==(const Claims&) const = default;
};

// Compact payload JSON, members in declaration order; "uid" always written (null when
// absent), "scope" and "jti" only when present.
std::string claims_to_json(const Claims& claims);

// What a payload must say about itself; the required members' presence is reported
// separately so the expiry check can run before "missing field" errors.
struct ClaimsRead {
  Claims claims;
  bool has_exp = false;
  std::optional<std::string> missing;  // first required member that was absent
};
// Reads a payload (object or the eight-element array form). Throws ServerError::jwt with
// the reader's text on syntax errors, wrong types and duplicate members.
ClaimsRead read_claims(std::string_view json);

// Base64url without padding; decoding refuses padding, other alphabets and non-zero
// spare bits.
std::string base64url_encode(const void* data, std::size_t size);
inline std::string base64url_encode(std::string_view s) { return base64url_encode(s.data(), s.size()); }
std::optional<std::string> base64url_decode(std::string_view text);

// HS256 signer/verifier over a raw key.
class TokenCodec {
 public:
  explicit TokenCodec(std::string key);
  ~TokenCodec();
  TokenCodec(const TokenCodec&) = delete;
  TokenCodec& operator=(const TokenCodec&) = delete;

  std::string encode(const Claims& claims) const;
  // Signature (HS256 only), payload and expiry with `leeway_secs`; throws ServerError::jwt.
  Claims decode(std::string_view token, std::uint64_t now, std::uint64_t leeway_secs = 60) const;

 private:
  void mac(std::string_view message, unsigned char out[32]) const;
  std::string key_;
  std::uint64_t id_;
};

// ---- small helpers ----

// "sha256:" + base64url(SHA-256(token)).
std::string hash_session_token(std::string_view token);
// Twelve characters of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" as XXXX-XXXX-XXXX.
std::string generate_invite_code();

struct DeviceSessionInfo {
  std::string id;
  std::string key_id;
  std::optional<std::string> device_name;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> last_used_at;
};
nlohmann::ordered_json device_session_summary(const DeviceSessionInfo& row);

// ---- public keys ----

struct KeyPair {
  std::string public_key;  // base64url of 32 bytes
  std::string secret_key;  // base64url of the 32-byte seed
};
KeyPair generate_key_pair();
std::string generate_public_key_only();
// Decoding, lengths, point validity, then strict Ed25519 over the decoded challenge.
void verify_challenge_signature(std::string_view challenge, std::string_view signature,
                                std::string_view public_key);

// ---- passwords ----

struct HashParams {
  std::uint32_t memory_kib = 19456;
  std::uint32_t iterations = 2;
  std::uint32_t lanes = 1;
};
HashParams production_hash_params();
HashParams test_hash_params();
// TANDEMQUILL_TEST present with a UTF-8 value (the empty one included).
bool test_mode_from_environment();
// Test parameters in test mode.
HashParams hash_params_from_environment();

// Synchronous Argon2id; run these through the service's pool, never on an I/O thread.
std::string hash_password(std::string_view password, const HashParams& params);
// Throws AuthFailed with the parser's text for a malformed PHC string, "invalid
// credentials" for a mismatch or unsupported parameters.
void verify_password(std::string_view password, std::string_view phc);

// ---- storage the service needs ----

struct NewUserKey {
  std::string id;
  std::string user_id;
  std::string public_key;
  std::optional<std::string> device_name;
  std::optional<std::string> x25519_key;
  std::optional<std::string> paired_by;
  std::optional<std::string> paired_via;
};

// The narrow view of the database the identity logic uses. Implementations throw
// ServerError (Database on a failure; add_user_key Conflict "public key already
// registered" for a known key).
class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  virtual boost::asio::awaitable<std::optional<std::int64_t>> get_tokens_invalid_before(std::string user_id) = 0;
  virtual boost::asio::awaitable<void> set_tokens_invalid_before(std::string user_id, std::optional<std::int64_t> at) = 0;
  virtual boost::asio::awaitable<void> set_password_hash(std::string user_id, std::string phc) = 0;
  virtual boost::asio::awaitable<bool> is_token_revoked(std::string jti) = 0;
  // Absent when no such user.
  virtual boost::asio::awaitable<std::optional<bool>> is_user_revoked(std::string user_id) = 0;
  virtual boost::asio::awaitable<void> add_user_key(NewUserKey key) = 0;
};

// The store over the server's database handle.
std::shared_ptr<IdentityStore> make_db_identity_store(const db::Db& db);

// ---- failure counter ----

// Counts one refusal in quil_auth_failures_total{reason} ("revoked", "invalidated").
void count_auth_failure(std::string_view reason) noexcept;

// ---- the service ----

// Clocks, replaceable in tests.
struct Clock {
  std::function<std::int64_t()> unix_now;                       // whole seconds, UTC
  std::function<std::chrono::steady_clock::time_point()> mono;  // for cache freshness
  static Clock system();
};

// Most Argon2id computations at once when the server does not choose: half the processors,
// between 1 and 4 (each takes 19 MiB).
std::size_t default_hash_concurrency() noexcept;

// How the service runs; the defaults are the server's.
struct ServiceOptions {
  std::optional<HashParams> hash_params;  // default: chosen by TANDEMQUILL_TEST
  std::size_t hash_concurrency = default_hash_concurrency();
  std::shared_ptr<blocking::Pool> hash_pool;  // a pool to share; replaces hash_concurrency
  Clock clock = Clock::system();
};

class ChallengeStore {
 public:
  struct Entry {
    std::string public_key;
    std::int64_t expires_at;
  };
  void insert(std::string challenge, Entry entry);
  std::optional<Entry> take(const std::string& challenge);
  // Removes entries with expires_at <= now; returns how many went.
  std::size_t sweep(std::int64_t now);
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> map;
  };
  Shard& shard(const std::string& key);
  Shard shards_[kShards];
};

class InvalidBeforeCache {
 public:
  static constexpr std::size_t kPurgeThreshold = 100000;
  static constexpr std::chrono::seconds kFreshFor{30};
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Entry {
    std::optional<std::int64_t> value;
    TimePoint expires_at;
  };
  // The value of a fresh entry (the outer optional empty on a miss or a stale entry).
  std::optional<std::optional<std::int64_t>> get(const std::string& user_id, TimePoint now) const;
  void put(const std::string& user_id, std::optional<std::int64_t> value, TimePoint now);
  void erase(const std::string& user_id);
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Entry> map;
  };
  Shard& shard(const std::string& key) const;
  mutable Shard shards_[kShards];
};

struct TokenWithLifetime {
  std::string token;
  std::uint64_t granted_secs;
};

struct Challenge {
  std::string challenge;
  std::int64_t expires_at;
};

// A running periodic task; abort() stops it.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> stop, std::function<void()> cancel)
      : stop_(std::move(stop)), cancel_(std::move(cancel)) {}
  void abort();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::function<void()> cancel_;
};

class IdentityService {
 public:
  // The [auth] section as it stands at start-up; later changes do not reach the service.
  // Outside test mode the built-in placeholder secret is refused (ServerError::internal).
  IdentityService(config::AuthConfig auth, std::shared_ptr<IdentityStore> store, ServiceOptions options = {});
  IdentityService(config::AuthConfig auth, const db::Db& db, ServiceOptions options = {});
  IdentityService(const IdentityService&) = delete;
  IdentityService& operator=(const IdentityService&) = delete;

  const config::AuthConfig& auth() const { return auth_; }
  const HashParams& hash_params() const { return hash_params_; }
  // auth.jwt_token_ttl_secs, never below zero.
  std::uint64_t token_ttl_secs() const { return token_ttl_; }
  IdentityStore& store() { return *store_; }

  // Argon2id on the service's bounded pool.
  boost::asio::awaitable<std::string> hash_password(std::string password);
  boost::asio::awaitable<void> verify_password(std::string password, std::string phc);

  Claims decode_token(std::string_view token) const;
  std::string encode_token(const Claims& claims) const { return codec_.encode(claims); }

  boost::asio::awaitable<std::string> issue_token(std::string account_id, std::string sub, std::string username,
                                                  std::string role,
                                                  std::optional<std::uint64_t> lifetime_secs = std::nullopt);
  boost::asio::awaitable<std::string> issue_session_token(std::string account_id, std::string sub,
                                                          std::string username, std::string role);
  TokenWithLifetime issue_media_token(const Claims& caller, std::string_view reference,
                                      std::int64_t requested_secs) const;
  std::string issue_pairing_token() const;

  boost::asio::awaitable<void> invalidate_user_tokens(std::string account_id, std::optional<std::int64_t> at);
  // Sessions the watcher holds hear of each invalidate_user_tokens at once. Set while the
  // server is built, before any request runs.
  void notify_invalidations(const std::shared_ptr<revocation::RevocationWatcher>& watcher) { watcher_ = watcher; }
  boost::asio::awaitable<void> set_user_password(std::string account_id, std::string password);

  // Cached read of users.tokens_invalid_before (fresh for 30 s).
  boost::asio::awaitable<std::optional<std::int64_t>> tokens_invalid_before(std::string user_id);

  Challenge create_challenge(std::string_view public_key);
  bool consume_challenge(const std::string& challenge, std::string_view public_key);
  std::shared_ptr<ChallengeStore> challenges() const { return challenges_; }
  // Sweeps expired challenges every challenge_cleanup_interval_secs (first tick at once).
  TaskHandle spawn_challenge_sweeper(boost::asio::any_io_executor executor);

  boost::asio::awaitable<void> register_user_key(std::string account_id, std::string public_key,
                                                 std::optional<std::string> device_name,
                                                 std::optional<std::string> x25519_key,
                                                 std::optional<std::string> paired_by,
                                                 std::optional<std::string> paired_via);

  InvalidBeforeCache& invalid_before_cache() { return *invalid_before_; }
  const Clock& clock() const { return clock_; }

 private:
  config::AuthConfig auth_;
  HashParams hash_params_;
  std::uint64_t token_ttl_;
  std::shared_ptr<IdentityStore> store_;
  Clock clock_;
  TokenCodec codec_;
  std::shared_ptr<ChallengeStore> challenges_;
  std::shared_ptr<InvalidBeforeCache> invalid_before_;
  std::shared_ptr<blocking::Pool> hash_pool_;
  std::weak_ptr<revocation::RevocationWatcher> watcher_;
};

// Signature and expiry, revoked token id (skipped without jti and for scope "pairing"),
// invalidation time. Used by the WebSocket paths.
boost::asio::awaitable<Claims> check_token_revocation(IdentityService& identity, std::string token,
                                                      revocation::RevocationCache& revoked);
// check_token_revocation plus the account check ("user not found", "account revoked").
boost::asio::awaitable<Claims> validate_token(IdentityService& identity, revocation::RevocationCache& revoked,
                                              std::string token);

}  // namespace tandemquill::identity
