/*
 * Decodes invite and device-invite rows and creates, looks up and redeems registration invites.
 * redeem_invite reads the invite, applies check_invite_redeemable and then increments use_count
 * under a guarded update, all in one transaction. The in-memory check and the SQL guard must agree
 * on what counts as used up: max_uses of 0 or below means no limit in both.
 */
#include "tandemquill/db/invites.hpp"

#include <string>

namespace tandemquill::db {

// Reads by column name, so the query must select every column listed in kInviteColumns.
InviteRow InviteRow::decode(const Row& r) {
  InviteRow i;
  i.code = r.get<std::string>("code");
  i.created_by = r.get<std::optional<std::string>>("created_by");
  i.role = r.get<std::string>("role");
  i.max_uses = r.get<std::int64_t>("max_uses");
  i.use_count = r.get<std::int64_t>("use_count");
  i.expires_at = r.get<std::optional<std::int64_t>>("expires_at");
  i.revoked = r.get<bool>("revoked");
  i.created_at = r.get<std::int64_t>("created_at");
  return i;
}

// Reads by column name; the row must carry all seven device-invite columns.
DeviceInviteRow DeviceInviteRow::decode(const Row& r) {
  DeviceInviteRow i;
  i.code = r.get<std::string>("code");
  i.user_id = r.get<std::string>("user_id");
  i.max_uses = r.get<std::int64_t>("max_uses");
  i.use_count = r.get<std::int64_t>("use_count");
  i.expires_at = r.get<std::optional<std::int64_t>>("expires_at");
  i.revoked = r.get<bool>("revoked");
  i.created_at = r.get<std::int64_t>("created_at");
  return i;
}

// An expires_at equal to now is still accepted; only a strictly earlier time fails. Example:
// max_uses 3 with use_count 3 is used up, while max_uses 0 skips the test.
void check_invite_redeemable(const InviteRow& invite, std::int64_t now) {
  if (invite.revoked) throw ServerError::invalid_input("invite code has been revoked");
  if (invite.expires_at && *invite.expires_at < now) throw ServerError::invalid_input("invite code has expired");
  if (invite.max_uses > 0 && invite.use_count >= invite.max_uses)
    throw ServerError::invalid_input("invite code has been fully used");
}

void create_invite(Conn& c, std::string_view code, std::optional<std::string_view> created_by, std::string_view role,
                   std::int64_t max_uses, std::optional<std::int64_t> expires_at, std::int64_t now) {
  // Every new invite starts with use_count 0 and not revoked.
  c.execute(
      "INSERT INTO invites (code, created_by, role, max_uses, use_count, expires_at, revoked, created_at) "
      "VALUES ($1, $2, $3, $4, 0, $5, $6, $7)",
      {code, created_by, role, max_uses, expires_at, false, now});
}

std::optional<InviteRow> get_invite(Conn& c, std::string_view code) {
  auto r = c.query_opt("SELECT " + std::string(kInviteColumns) + " FROM invites WHERE code = $1", {code});
  if (!r) return std::nullopt;
  return InviteRow::decode(*r);
}

std::optional<std::string> find_open_bootstrap_invite(Conn& c, std::int64_t now) {
  // An invite with a NULL expires_at never matches, because comparing NULL with now is not true.
  // Ties on created_at fall to code, so the choice is stable.
  auto r = c.query_opt(
      "SELECT code FROM invites WHERE role = 'admin' AND max_uses = 1 AND use_count = 0 AND revoked = $1 "
      "AND expires_at > $2 ORDER BY created_at DESC, code LIMIT 1",
      {false, now});
  if (!r) return std::nullopt;
  return r->get<std::string>("code");
}

InviteRow redeem_invite(Conn& c, std::string_view code, std::int64_t now) {
  // A write transaction: on SQLite it holds the write lock from the read on, so a concurrent
  // redemption waits and then sees the committed count instead of failing on a stale snapshot.
  auto tx = c.transaction();
  // The read happens inside the transaction so that the check and the guarded update see the same
  // invite.
  auto invite = get_invite(c, code);
  // The check below can reject the invite before any write happens.
  if (!invite) throw ServerError::not_found("invite code not found");
  check_invite_redeemable(*invite, now);
  // The guard decides between concurrent redemptions; max_uses 0 or below has no limit.
  if (c.execute("UPDATE invites SET use_count = use_count + 1 WHERE code = $1 AND (max_uses <= 0 OR use_count < max_uses)",
                {invite->code}) == 0)
    throw ServerError::invalid_input("invite code has been fully used");
  tx.commit();
  return *invite;
}

}  // namespace tandemquill::db
