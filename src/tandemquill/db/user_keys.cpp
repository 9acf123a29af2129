/*
 * Stores and reads each account's device keys in user_keys, and resolves a key text to that key
 * and its owning account in one joined query. UserKeyRow::decode reads columns by name behind an
 * optional prefix. This lets the join select key columns as k_* and account columns as u_* and
 * decode both halves from one row. UserWithKeyRow flattens the two halves into one record, and
 * user() and key() split it back into the two row types. A unique-constraint failure on insert
 * becomes a conflict error, and any other database error passes through unchanged.
 */
#include "tandemquill/db/column.hpp"
#include "tandemquill/db/user_keys.hpp"

namespace tandemquill::db {

UserKeyRow UserKeyRow::decode(const Row& r, std::string_view p) {
  UserKeyRow k;
  // Every column is looked up through prefixed_column(p, ...), so the query's column names or
  // aliases must match what it builds from the prefix.
  k.id = r.get<std::string>(prefixed_column(p, "id"));
  k.user_id = r.get<std::string>(prefixed_column(p, "user_id"));
  k.public_key = r.get<std::string>(prefixed_column(p, "public_key"));
  k.device_name = r.get<std::optional<std::string>>(prefixed_column(p, "device_name"));
  k.revoked = r.get<bool>(prefixed_column(p, "revoked"));
  k.x25519_key = r.get<std::optional<std::string>>(prefixed_column(p, "x25519_key"));
  k.created_at = r.get<std::optional<std::int64_t>>(prefixed_column(p, "created_at"));
  k.paired_by = r.get<std::optional<std::string>>(prefixed_column(p, "paired_by"));
  k.paired_via = r.get<std::optional<std::string>>(prefixed_column(p, "paired_via"));
  return k;
}

UserWithKeyRow UserWithKeyRow::decode(const Row& r) {
  UserRow u = UserRow::decode(r, "u_");
  UserKeyRow k = UserKeyRow::decode(r, "k_");
  // Fields are moved out of the two temporaries in the member order of UserWithKeyRow. This brace
  // list must follow any change to that struct's members.
  return {std::move(u.id),         std::move(u.username),     std::move(u.email),       std::move(u.password_hash),
          u.revoked,               std::move(u.display_name), std::move(u.role),        std::move(u.public_key),
          std::move(k.id),         std::move(k.user_id),      std::move(k.public_key),  std::move(k.device_name),
          k.revoked,               std::move(k.x25519_key),   k.created_at,             std::move(k.paired_by),
          std::move(k.paired_via)};
}

// This builds a copy and leaves the combined record intact, as key() below does too.
UserRow UserWithKeyRow::user() const {
  return {u_id, u_username, u_email, u_password_hash, u_revoked, u_display_name, u_role, u_public_key};
}

UserKeyRow UserWithKeyRow::key() const {
  return {k_id, k_user_id, k_public_key, k_device_name, k_revoked, k_x25519_key, k_created_at, k_paired_by, k_paired_via};
}

void add_user_key(Conn& c, std::string_view id, std::string_view user_id, std::string_view public_key,
                  std::optional<std::string_view> device_name, std::optional<std::string_view> x25519_key,
                  std::optional<std::string_view> paired_by, std::optional<std::string_view> paired_via,
                  std::int64_t now) {
  // Only a unique violation is translated. A foreign-key failure, such as an unknown user_id, is
  // rethrown as the original DbError.
  try {
    c.execute(
        "INSERT INTO user_keys (id, user_id, public_key, device_name, x25519_key, created_at, paired_by, paired_via) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {id, user_id, public_key, device_name, x25519_key, now, paired_by, paired_via});
  } catch (const DbError& e) {
    if (e.is_unique_violation()) throw ServerError::conflict("public key already registered");
    throw;
  }
}

std::vector<UserKeyRow> list_user_keys(Conn& c, std::string_view user_id) {
  std::vector<UserKeyRow> out;
  // The ORDER BY keeps the listing oldest first. Where keys with a NULL created_at appear depends
  // on how the backend sorts NULLs.
  for (const Row& r : c.query(
           "SELECT id, user_id, public_key, device_name, revoked, x25519_key, created_at, paired_by, paired_via "
           "FROM user_keys WHERE user_id = $1 ORDER BY created_at ASC",
           {user_id}))
    out.push_back(UserKeyRow::decode(r));
  return out;
}

void revoke_user_key(Conn& c, std::string_view key_id, std::string_view user_id) {
  // The user_id condition makes another account's key count as zero rows changed, just like an
  // unknown id, so both raise not_found. An already revoked key still matches its row, so revoking
  // it again succeeds.
  if (c.execute("UPDATE user_keys SET revoked = $1 WHERE id = $2 AND user_id = $3", {true, key_id, user_id}) == 0)
    throw ServerError::not_found("key not found");
}

std::optional<UserWithKeyRow> find_user_by_key(Conn& c, std::string_view public_key) {
  // Each column gets the u_ or k_ alias that UserWithKeyRow::decode expects. The inner join drops
  // any key whose account row is missing.
  auto r = c.query_opt(
      "SELECT u.id AS u_id, u.username AS u_username, u.email AS u_email, u.password_hash AS u_password_hash, "
      "u.revoked AS u_revoked, u.display_name AS u_display_name, u.role AS u_role, u.public_key AS u_public_key, "
      "k.id AS k_id, k.user_id AS k_user_id, k.public_key AS k_public_key, k.device_name AS k_device_name, "
      "k.revoked AS k_revoked, k.x25519_key AS k_x25519_key, k.created_at AS k_created_at, "
      "k.paired_by AS k_paired_by, k.paired_via AS k_paired_via "
      "FROM user_keys k JOIN users u ON u.id = k.user_id WHERE k.public_key = $1",
      {public_key});
  if (!r) return std::nullopt;
  return UserWithKeyRow::decode(*r);
}

}  // namespace tandemquill::db
