/*
 * Reads and writes the users table: account lookup, creation, and changes to role, revocation,
 * password and token invalidation. Lookups that return a whole account share one column list and
 * decode through UserRow::decode. Because that decoder reads columns by name, a prefixed join can
 * reuse it. The setters each issue a single UPDATE and ignore how many rows it changed.
 * user_token_states reads the token fields of many accounts by splitting the ids into IN-list
 * batches.
 */
#include "tandemquill/db/column.hpp"
#include "tandemquill/db/in_list.hpp"
#include "tandemquill/db/users.hpp"

#include <string>

namespace tandemquill::db {

namespace {
// These column names must stay the ones UserRow::decode reads. Each query appends its own WHERE or
// ORDER BY clause to this text.
constexpr std::string_view kSelectUser =
    "SELECT id, username, email, password_hash, revoked, display_name, role, public_key FROM users";

}  // namespace

UserRow UserRow::decode(const Row& r, std::string_view p) {
  UserRow u;
  u.id = r.get<std::string>(prefixed_column(p, "id"));
  u.username = r.get<std::string>(prefixed_column(p, "username"));
  u.email = r.get<std::optional<std::string>>(prefixed_column(p, "email"));
  u.password_hash = r.get<std::optional<std::string>>(prefixed_column(p, "password_hash"));
  u.revoked = r.get<bool>(prefixed_column(p, "revoked"));
  u.display_name = r.get<std::optional<std::string>>(prefixed_column(p, "display_name"));
  u.role = r.get<std::string>(prefixed_column(p, "role"));
  u.public_key = r.get<std::optional<std::string>>(prefixed_column(p, "public_key"));
  return u;
}

std::vector<UserRow> list_users(Conn& c) {
  std::vector<UserRow> out;
  // The rows are ordered by created_at even though that column is not in the result. It only fixes
  // the listing order.
  for (const Row& r : c.query(std::string(kSelectUser) + " ORDER BY created_at ASC")) out.push_back(UserRow::decode(r));
  return out;
}

void create_user(Conn& c, std::string_view id, std::string_view username, std::optional<std::string_view> email,
                 std::optional<std::string_view> password_hash, std::optional<std::string_view> display_name,
                 std::optional<std::string_view> public_key, std::int64_t now) {
  try {
    c.execute(
        "INSERT INTO users (id, username, email, password_hash, display_name, public_key, created_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {id, username, email, password_hash, display_name, public_key, now});
  } catch (const DbError& e) {
    // Every unique violation gets the same message, whichever column caused it. Any other database
    // error is rethrown unchanged.
    if (e.is_unique_violation()) throw ServerError::conflict("username or email already exists");
    throw;
  }
}

std::optional<UserRow> get_user(Conn& c, std::string_view id) {
  auto r = c.query_opt(std::string(kSelectUser) + " WHERE id = $1", {id});
  if (!r) return std::nullopt;
  return UserRow::decode(*r);
}

std::optional<UserRow> get_user_by_username(Conn& c, std::string_view username) {
  auto r = c.query_opt(std::string(kSelectUser) + " WHERE username = $1", {username});
  if (!r) return std::nullopt;
  return UserRow::decode(*r);
}

void set_user_public_key(Conn& c, std::string_view id, std::string_view public_key) {
  c.execute("UPDATE users SET public_key = $1 WHERE id = $2", {public_key, id});
}

// Like the other setters, this ignores the changed-row count, so an unknown id changes nothing and
// raises nothing.
void set_user_role(Conn& c, std::string_view id, std::string_view role) {
  c.execute("UPDATE users SET role = $1 WHERE id = $2", {role, id});
}

void set_user_revoked(Conn& c, std::string_view id, bool revoked) {
  c.execute("UPDATE users SET revoked = $1 WHERE id = $2", {revoked, id});
}

UserRevocationStatus is_user_revoked(Conn& c, std::string_view id) {
  auto r = c.query_opt("SELECT revoked FROM users WHERE id = $1", {id});
  // Missing is kept apart from Revoked so a caller can tell an unknown account from a disabled
  // one.
  if (!r) return UserRevocationStatus::Missing;
  return r->get<bool>(std::size_t{0}) ? UserRevocationStatus::Revoked : UserRevocationStatus::Active;
}

std::vector<UserTokenState> user_token_states(Conn& c, const std::vector<std::string>& ids) {
  std::vector<UserTokenState> out;
  // The callback gets a placeholder list and its matching parameters for one slice of ids at a
  // time. Rows from every batch are appended to one vector, and an id that is not in the table
  // produces no entry.
  for_each_batch(ids, [&](const std::string& in_list, const Params& params) {
    for (const Row& r :
         c.query(fmt::format("SELECT id, revoked, tokens_invalid_before FROM users WHERE id IN ({})", in_list), params))
      out.push_back({r.get<std::string>("id"), r.get<bool>("revoked"),
                     r.get<std::optional<std::int64_t>>("tokens_invalid_before")});
  });
  return out;
}

std::optional<std::string> get_user_email(Conn& c, std::string_view id) {
  auto r = c.query_opt("SELECT email FROM users WHERE id = $1", {id});
  if (!r) return std::nullopt;
  return r->get<std::optional<std::string>>(std::size_t{0});
}

std::optional<std::int64_t> get_tokens_invalid_before(Conn& c, std::string_view id) {
  auto r = c.query_opt("SELECT tokens_invalid_before FROM users WHERE id = $1", {id});
  if (!r) return std::nullopt;
  // As with the e-mail, a NULL column and an unknown account both give an empty result.
  return r->get<std::optional<std::int64_t>>(std::size_t{0});
}

void set_tokens_invalid_before(Conn& c, std::string_view id, std::optional<std::int64_t> at) {
  // An empty `at` writes NULL, which clears the cutoff.
  c.execute("UPDATE users SET tokens_invalid_before = $1 WHERE id = $2", {at, id});
}

void set_user_password_hash(Conn& c, std::string_view id, std::string_view password_hash) {
  c.execute("UPDATE users SET password_hash = $1 WHERE id = $2", {password_hash, id});
}

}  // namespace tandemquill::db
