// Device keys of accounts: the user_keys table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/db/clock.hpp"
#include "tandemquill/db/db.hpp"
#include "tandemquill/db/users.hpp"

namespace tandemquill::db {

struct UserKeyRow {
  std::string id;
  std::string user_id;
  std::string public_key;  // base64url Ed25519 key, compared as text
  std::optional<std::string> device_name;
  bool revoked = false;
  std::optional<std::string> x25519_key;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> paired_by;
  std::optional<std::string> paired_via;  // "register", "invite", "proxy", "rotate"

  static UserKeyRow decode(const Row& row, std::string_view prefix = {});
  bool operator==(const UserKeyRow&) const = default;
};

// A key joined with its account, as one flat record (columns u_* and k_*).
struct UserWithKeyRow {
  std::string u_id;
  std::string u_username;
  std::optional<std::string> u_email;
  std::optional<std::string> u_password_hash;
  bool u_revoked = false;
  std::optional<std::string> u_display_name;
  std::string u_role;
  std::optional<std::string> u_public_key;
  std::string k_id;
  std::string k_user_id;
  std::string k_public_key;
  std::optional<std::string> k_device_name;
  bool k_revoked = false;
  std::optional<std::string> k_x25519_key;
  std::optional<std::int64_t> k_created_at;
  std::optional<std::string> k_paired_by;
  std::optional<std::string> k_paired_via;

  static UserWithKeyRow decode(const Row& row);
  UserRow user() const;
  UserKeyRow key() const;
};

// Conflict "public key already registered" when the key text or the id is already stored.
void add_user_key(Conn& c, std::string_view id, std::string_view user_id, std::string_view public_key,
                  std::optional<std::string_view> device_name, std::optional<std::string_view> x25519_key,
                  std::optional<std::string_view> paired_by, std::optional<std::string_view> paired_via,
                  std::int64_t now = now_unix_secs());

// All keys of the account, revoked ones included, oldest first.
std::vector<UserKeyRow> list_user_keys(Conn& c, std::string_view user_id);

// NotFound "key not found" unless the key exists and belongs to the account.
void revoke_user_key(Conn& c, std::string_view key_id, std::string_view user_id);

// Revocation flags are returned, not applied: the callers refuse.
std::optional<UserWithKeyRow> find_user_by_key(Conn& c, std::string_view public_key);

}  // namespace tandemquill::db
