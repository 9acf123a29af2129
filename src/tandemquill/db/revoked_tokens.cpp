/*
 * Reads and writes the revoked_tokens table keyed by token id: single lookups, batched membership
 * checks, inserts that ignore repeats, and a newest-first listing.
 */
#include "tandemquill/db/revoked_tokens.hpp"

#include "tandemquill/db/in_list.hpp"

namespace tandemquill::db {

bool is_token_revoked(Conn& c, std::string_view jti) {
  return c.query_opt("SELECT 1 FROM revoked_tokens WHERE jti = $1 LIMIT 1", {jti}).has_value();
}

std::vector<std::string> revoked_token_ids_among(Conn& c, const std::vector<std::string>& jtis) {
  std::vector<std::string> out;
  // for_each_batch supplies each chunk's IN list with its matching parameters. Hits from every
  // batch land in one vector, and ids that are not revoked simply do not appear.
  for_each_batch(jtis, [&](const std::string& in_list, const Params& params) {
    for (const Row& r : c.query(fmt::format("SELECT jti FROM revoked_tokens WHERE jti IN ({})", in_list), params))
      out.push_back(r.get<std::string>(std::size_t{0}));
  });
  return out;
}

void revoke_token(Conn& c, std::string_view jti, std::string_view user_id, std::int64_t expires_at, std::int64_t now) {
  c.execute(
      "INSERT INTO revoked_tokens (jti, user_id, revoked_at, expires_at) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (jti) DO NOTHING",
      {jti, user_id, now, expires_at});
}

// Ordered by revoked_at, newest first; limit is bound as given.
std::vector<std::string> recent_revoked_token_ids(Conn& c, std::int64_t limit) {
  std::vector<std::string> out;
  for (const Row& r : c.query("SELECT jti FROM revoked_tokens ORDER BY revoked_at DESC LIMIT $1", {limit}))
    out.push_back(r.get<std::string>(std::size_t{0}));
  return out;
}

}  // namespace tandemquill::db
