/*
 * Runs the account set-up steps of start-up as coroutines, each awaiting db.run for every query.
 * bootstrap_system_users walks the configured service accounts in order. It refuses a name already
 * held by a non-service user, completes an existing service account through update_existing, or
 * creates a missing one through create_new. backfill_public_keys gives a public key to every user
 * that lacks one. create_bootstrap_invite issues an administrator invite, or shows the open one
 * again, while no ordinary user exists. Database and validation errors are caught and logged, so
 * each step moves on to the next item instead of propagating the error.
 */
#include "tandemquill/lib/bootstrap.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "tandemquill/config.hpp"
#include "tandemquill/db/db.hpp"
#include "tandemquill/db/invites.hpp"
#include "tandemquill/db/user_keys.hpp"
#include "tandemquill/db/users.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::lib {

namespace {

constexpr std::string_view kTarget = "tandemquill";
// The name is lower-cased before the lookup, so "Admin" and "ROOT" are refused as well.
constexpr std::array<std::string_view, 6> kReserved = {"root", "admin", "system", "service", "anonymous", "tandemquill"};
// The invite lifetime in seconds, added to the current Unix time. 604800 seconds is seven days.
constexpr std::int64_t kInviteLifetime = 604800;

// Lower-cases byte by byte in ASCII. The cast to unsigned char keeps bytes of 0x80 and above valid
// input for tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void check_password_length(const std::string& password, std::uint64_t min) {
  // The length is counted in bytes, not characters, so a password containing multi-byte UTF-8
  // characters reaches the minimum sooner.
  if (password.size() < min) throw ServerError::invalid_input(fmt::format("password must be at least {} characters", min));
}

// The hash runs on the pool from db.threads() and is awaited here. The lambda captures by
// reference, which is sound because the frame owning password and params waits for the result.
boost::asio::awaitable<std::string> hash_on_pool(db::Db& db, const std::string& password,
                                                 const identity::HashParams& params) {
  co_return co_await db.threads().run([&] { return identity::hash_password(password, params); });
}

// Registers `key` for user_id with the "service" label, under a fresh v4 id of its own.
boost::asio::awaitable<void> add_service_key(db::Db& db, const std::string& user_id, const std::string& key) {
  const auto id = types::Uuid::v4().to_string();
  co_await db.run([&](db::Conn& c) {
    db::add_user_key(c, id, user_id, key, "service", std::nullopt, std::nullopt, "register");
  });
}

// Completes a service account that already exists. If it has no public key, it is given the
// configured key or a generated one. Then, when a key is configured and no user is found by it,
// that key is registered as a service key. Each step logs its own failure and does not stop the
// others, except that a failed key lookup ends the call without a log line.
boost::asio::awaitable<void> update_existing(db::Db& db, const config::SystemUserConfig& entry, const db::UserRow& user) {
  const auto& name = entry.username;
  if (!user.public_key) {
    const std::string key = entry.public_key ? *entry.public_key : identity::generate_public_key_only();
    try {
      co_await db.run([&](db::Conn& c) { db::set_user_public_key(c, user.id, key); });
      log::info(kTarget, fmt::format("System user '{}' pubkey: {}", name, key));
    } catch (const std::exception& e) {
      log::warn(kTarget, fmt::format("Failed to set pubkey for system user '{}': {}", name, e.what()));
    }
  }
  if (!entry.public_key) co_return;
  std::optional<db::UserWithKeyRow> existing;
  try {
    existing = co_await db.run([&](db::Conn& c) { return db::find_user_by_key(c, *entry.public_key); });
  } catch (const std::exception&) {
    co_return;  // a failed lookup changes nothing
  }
  // A key already found on some user is not registered again, so restarting does not add
  // duplicates.
  if (existing) co_return;
  try {
    co_await add_service_key(db, user.id, *entry.public_key);
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("Failed to register challenge-response key for system user '{}': {}", name, e.what()));
  }
}

// Validation, hashing and creation share one try block. Any failure there is logged and returns
// before the password and role updates run.
boost::asio::awaitable<void> create_new(db::Db& db, const config::SystemUserConfig& entry,
                                        const config::AuthConfig& auth, const identity::HashParams& params) {
  const auto& name = entry.username;
  std::string key;
  try {
    if (name.empty()) throw ServerError::invalid_input("username must not be empty");
    if (std::find(kReserved.begin(), kReserved.end(), lower(name)) != kReserved.end())
      throw ServerError::invalid_input("this username is reserved");
    // Without a configured key the account is password-based. The password must meet the minimum
    // length, and a generated public key serves as both the user id and the public key.
    if (!entry.public_key) {
      check_password_length(entry.password, auth.min_password_length);
      auto hash = co_await hash_on_pool(db, entry.password, params);
      key = identity::generate_public_key_only();
      co_await db.run([&](db::Conn& c) {
        db::create_user(c, key, name, std::nullopt, std::string_view(hash), std::nullopt, std::string_view(key));
      });
    } else {
      // A configured key must decode as base64url to exactly 32 bytes. It becomes the user id, is
      // stored without a password hash, and is also registered as a service key.
      key = *entry.public_key;
      auto raw = identity::base64url_decode(key);
      if (!raw) throw ServerError::invalid_input("invalid public key encoding");
      if (raw->size() != 32) throw ServerError::invalid_input("public key must be 32 bytes");
      co_await db.run([&](db::Conn& c) {
        db::create_user(c, key, name, std::nullopt, std::nullopt, std::nullopt, std::string_view(key));
      });
      co_await add_service_key(db, key, key);
    }
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("System user bootstrap error for '{}': {}", name, e.what()));
    co_return;
  }
  // A password configured together with a key is set afterwards. If the password is too short,
  // only this step is skipped, and the account keeps existing without a password.
  if (entry.public_key && !entry.password.empty()) {
    try {
      check_password_length(entry.password, auth.min_password_length);
      auto hash = co_await hash_on_pool(db, entry.password, params);
      co_await db.run([&](db::Conn& c) {
        c.execute("UPDATE users SET password_hash = $1 WHERE id = $2", {hash, key});
      });
    } catch (const std::exception& e) {
      log::warn(kTarget, fmt::format("Failed to set password for system user '{}': {}", name, e.what()));
    }
  }
  // The role is set in a separate update after creation. If this update fails, the account
  // remains; on the next start an account whose role is not "service" is refused rather than
  // updated.
  try {
    co_await db.run([&](db::Conn& c) { c.execute("UPDATE users SET role = $1 WHERE id = $2", {"service", key}); });
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("Failed to set system role for '{}': {}", name, e.what()));
  }
  log::info(kTarget, fmt::format("System user '{}' created (pubkey: {})", name, key));
}

}  // namespace

// Entries are handled one at a time in configuration order, and a failed lookup skips only that
// entry. An existing user with another role is never promoted, so a configuration entry cannot
// take over an ordinary account of the same name.
boost::asio::awaitable<void> bootstrap_system_users(db::Db& db, const config::UserConfig& users,
                                                    const config::AuthConfig& auth, identity::HashParams params) {
  for (const auto& entry : users.system_users) {
    std::optional<db::UserRow> user;
    try {
      user = co_await db.run([&](db::Conn& c) { return db::get_user_by_username(c, entry.username); });
    } catch (const std::exception& e) {
      log::warn(kTarget, fmt::format("System user bootstrap DB error for '{}': {}", entry.username, e.what()));
      continue;
    }
    if (user && user->role != "service") {
      log::error(kTarget, fmt::format("system_users: user '{}' already exists with role '{}'. Refusing to auto-promote "
                                      "to service role. Resolve the conflict manually (rename the existing user or "
                                      "remove the system_users entry).",
                                      entry.username, user->role));
      continue;
    }
    if (user)
      co_await update_existing(db, entry, *user);
    else
      co_await create_new(db, entry, auth, params);
  }
}

// For each user without a public key, the first unrevoked key in list_user_keys order is copied to
// the user. If there is no such key, or the key list cannot be read, a generated key is used
// instead. A failure for one user is logged and the loop continues.
boost::asio::awaitable<void> backfill_public_keys(db::Db& db) {
  std::vector<db::UserRow> users;
  try {
    users = co_await db.run([&](db::Conn& c) { return db::list_users(c); });
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("Failed to list users for pubkey migration: {}", e.what()));
    co_return;
  }
  for (const auto& user : users) {
    if (user.public_key) continue;
    std::optional<std::string> key;
    try {
      auto keys = co_await db.run([&](db::Conn& c) { return db::list_user_keys(c, user.id); });
      for (const auto& k : keys)
        if (!k.revoked) {
          key = k.public_key;
          break;
        }
    } catch (const std::exception&) {
    }
    if (!key) key = identity::generate_public_key_only();
    try {
      co_await db.run([&](db::Conn& c) { db::set_user_public_key(c, user.id, *key); });
      log::info(kTarget, fmt::format("Backfilled pubkey for user '{}': {}", user.username, *key));
    } catch (const std::exception& e) {
      log::warn(kTarget, fmt::format("Failed to backfill pubkey for user '{}': {}", user.username, e.what()));
    }
  }
}

boost::asio::awaitable<std::optional<std::string>> create_bootstrap_invite(db::Db& db, const config::UserConfig& users) {
  // A negative clock reading is clamped to 0, so the expiry is computed from a non-negative time.
  const std::int64_t now = std::max<std::int64_t>(0, db::now_unix_secs());
  std::optional<std::string> open;
  try {
    auto ordinary = co_await db.run([&](db::Conn& c) {
      // Accounts with the role admin, owner or service are not counted. Any other user means the
      // server is already in use, and no invite is made.
      return c.scalar<std::int64_t>("SELECT COUNT(*) FROM users WHERE role NOT IN ('admin', 'owner', 'service')");
    });
    if (ordinary != 0) co_return std::nullopt;
    open = co_await db.run([&](db::Conn& c) { return db::find_open_bootstrap_invite(c, now); });
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  // Showing the same code again keeps one valid invite instead of one per restart.
  if (open) co_return open;
  // The invite is attributed to the first configured system user when that account exists.
  // Otherwise, or after a lookup error, it has no creator.
  std::optional<std::string> created_by;
  if (!users.system_users.empty()) {
    try {
      auto first = co_await db.run([&](db::Conn& c) { return db::get_user_by_username(c, users.system_users.front().username); });
      if (first) created_by = first->id;
    } catch (const std::exception&) {
    }
  }
  const auto code = identity::generate_invite_code();
  try {
    co_await db.run([&](db::Conn& c) {
      std::optional<std::string_view> by;
      if (created_by) by = *created_by;
      // The invite carries the role "admin" and expires seven days after `now`, which matches what
      // invite_box prints.
      db::create_invite(c, code, by, "admin", 1, now + kInviteLifetime, now);
    });
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("Failed to create bootstrap invite: {}", e.what()));
    co_return std::nullopt;
  }
  co_return code;
}

}  // namespace tandemquill::lib
