// Long-lived sessions of paired devices: the device_sessions table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tandemquill/db/clock.hpp"
#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

struct DeviceSessionRow {
  std::string id;
  std::string user_id;
  std::string key_id;
  std::string session_token;  // "sha256:" + base64url digest of the raw token, never the token
  std::optional<std::string> device_name;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> last_used_at;
  bool revoked = false;

  static DeviceSessionRow decode(const Row& row);
  bool operator==(const DeviceSessionRow&) const = default;
};

// The session with that token digest while it is not revoked and expires after `now`. Read only.
std::optional<DeviceSessionRow> get_active_device_session(Conn& c, std::string_view session_token,
                                                          std::int64_t now = now_unix_secs());

// Revokes every not yet revoked session of the account, expired ones included; returns how many.
std::uint64_t revoke_all_device_sessions(Conn& c, std::string_view user_id);

}  // namespace tandemquill::db
