// Revoked token ids: the revoked_tokens table behind the in-memory revocation cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/db/clock.hpp"
#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

bool is_token_revoked(Conn& c, std::string_view jti);

// Of `jtis`, the revoked ones, in no particular order; read in batches.
std::vector<std::string> revoked_token_ids_among(Conn& c, const std::vector<std::string>& jtis);

// Revoking an id twice keeps the first row.
void revoke_token(Conn& c, std::string_view jti, std::string_view user_id, std::int64_t expires_at,
                  std::int64_t now = now_unix_secs());

// The ids of the `limit` most recent revocations, newest first.
std::vector<std::string> recent_revoked_token_ids(Conn& c, std::int64_t limit);

}  // namespace tandemquill::db
