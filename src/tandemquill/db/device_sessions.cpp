/*
 * Reads and revokes rows of the device_sessions table on a caller's Conn. DeviceSessionRow::decode
 * maps one result row to the struct by column name, so get_active_device_session must select every
 * column it reads. Both functions compare revoked through bound boolean parameters rather than
 * literals.
 */
#include "tandemquill/db/device_sessions.hpp"

namespace tandemquill::db {

DeviceSessionRow DeviceSessionRow::decode(const Row& r) {
  DeviceSessionRow s;
  s.id = r.get<std::string>("id");
  s.user_id = r.get<std::string>("user_id");
  s.key_id = r.get<std::string>("key_id");
  s.session_token = r.get<std::string>("session_token");
  s.device_name = r.get<std::optional<std::string>>("device_name");
  s.issued_at = r.get<std::int64_t>("issued_at");
  s.expires_at = r.get<std::int64_t>("expires_at");
  s.last_used_at = r.get<std::optional<std::int64_t>>("last_used_at");
  s.revoked = r.get<bool>("revoked");
  return s;
}

std::optional<DeviceSessionRow> get_active_device_session(Conn& c, std::string_view session_token, std::int64_t now) {
  auto r = c.query_opt(
      "SELECT id, user_id, key_id, session_token, device_name, issued_at, expires_at, last_used_at, revoked "
      "FROM device_sessions WHERE session_token = $1 AND revoked = $2 AND expires_at > $3",
      {session_token, false, now});
  if (!r) return std::nullopt;
  return DeviceSessionRow::decode(*r);
}

std::uint64_t revoke_all_device_sessions(Conn& c, std::string_view user_id) {
  auto n = c.execute("UPDATE device_sessions SET revoked = $1 WHERE user_id = $2 AND revoked = $3",
                     {true, user_id, false});
  // A negative changed-row count is reported as zero instead of wrapping to a huge unsigned value.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace tandemquill::db
