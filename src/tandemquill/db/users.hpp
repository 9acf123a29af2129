// Accounts: the users table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/db/clock.hpp"
#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

struct UserRow {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> password_hash;
  bool revoked = false;
  std::optional<std::string> display_name;
  std::string role;  // lower-case role text, or empty when none was set
  std::optional<std::string> public_key;

  // Columns read by name, each behind `prefix` (the key join selects them as u_id, u_username...).
  static UserRow decode(const Row& row, std::string_view prefix = {});
  bool operator==(const UserRow&) const = default;
};

enum class UserRevocationStatus : std::uint8_t { Missing, Revoked, Active };

std::vector<UserRow> list_users(Conn& c);

// Conflict "username or email already exists" when the id, user name, e-mail or public key is taken.
void create_user(Conn& c, std::string_view id, std::string_view username, std::optional<std::string_view> email,
                 std::optional<std::string_view> password_hash, std::optional<std::string_view> display_name,
                 std::optional<std::string_view> public_key, std::int64_t now = now_unix_secs());

std::optional<UserRow> get_user(Conn& c, std::string_view id);
std::optional<UserRow> get_user_by_username(Conn& c, std::string_view username);

// An unknown id changes nothing and is no error; a key another account holds is a Database error.
void set_user_public_key(Conn& c, std::string_view id, std::string_view public_key);
void set_user_role(Conn& c, std::string_view id, std::string_view role);
void set_user_revoked(Conn& c, std::string_view id, bool revoked);

UserRevocationStatus is_user_revoked(Conn& c, std::string_view id);

struct UserTokenState {
  std::string id;
  bool revoked = false;
  std::optional<std::int64_t> tokens_invalid_before;
  bool operator==(const UserTokenState&) const = default;
};
// Of `ids`, the accounts that exist, in no particular order; read in batches of a few
// hundred ids per statement.
std::vector<UserTokenState> user_token_states(Conn& c, const std::vector<std::string>& ids);
// Empty both for an unknown account and for a NULL column.
std::optional<std::string> get_user_email(Conn& c, std::string_view id);
std::optional<std::int64_t> get_tokens_invalid_before(Conn& c, std::string_view id);
// Both change nothing for an unknown id, which is no error.
void set_tokens_invalid_before(Conn& c, std::string_view id, std::optional<std::int64_t> at);
void set_user_password_hash(Conn& c, std::string_view id, std::string_view password_hash);

}  // namespace tandemquill::db
