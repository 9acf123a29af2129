// Registration invites and device pairing codes: the invites and device_invites tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tandemquill/db/clock.hpp"
#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

struct InviteRow {
  std::string code;
  std::optional<std::string> created_by;
  std::string role;
  std::int64_t max_uses = 1;  // 0 or below: unlimited
  std::int64_t use_count = 0;
  std::optional<std::int64_t> expires_at;  // expired from the second after it
  bool revoked = false;
  std::int64_t created_at = 0;

  static InviteRow decode(const Row& row);
  bool operator==(const InviteRow&) const = default;
};

struct DeviceInviteRow {
  std::string code;
  std::string user_id;
  std::int64_t max_uses = 1;  // 0 or below: unlimited
  std::int64_t use_count = 0;
  std::optional<std::int64_t> expires_at;
  bool revoked = false;
  std::int64_t created_at = 0;

  static DeviceInviteRow decode(const Row& row);
  bool operator==(const DeviceInviteRow&) const = default;
};

// The eight columns of invites, for listings that decode into InviteRow.
inline constexpr std::string_view kInviteColumns =
    "code, created_by, role, max_uses, use_count, expires_at, revoked, created_at";

// Throws InvalidInput "invite code has been revoked", "... has expired" or "... has been fully
// used", tested in that order; reads the row only.
void check_invite_redeemable(const InviteRow& invite, std::int64_t now);

// A code that already exists is a Database error.
void create_invite(Conn& c, std::string_view code, std::optional<std::string_view> created_by, std::string_view role,
                   std::int64_t max_uses, std::optional<std::int64_t> expires_at, std::int64_t now = now_unix_secs());

std::optional<InviteRow> get_invite(Conn& c, std::string_view code);
// The newest single-use administrator invite that is unused, unrevoked and unexpired at `now`.
std::optional<std::string> find_open_bootstrap_invite(Conn& c, std::int64_t now);

// Checks the invite and counts one use in one transaction; returns the row as read, before the
// use. NotFound "invite code not found", or the refusals of check_invite_redeemable. Of two
// concurrent redemptions of a last use exactly one wins. Must not be called inside another
// transaction.
InviteRow redeem_invite(Conn& c, std::string_view code, std::int64_t now = now_unix_secs());

}  // namespace tandemquill::db
