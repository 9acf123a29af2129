/*
 * Builds the SQL predicates that retention policies use to pick prunable rows, and runs the
 * dry-run COUNT queries over them. Builders emit only fixed text and numbered placeholders, chosen
 * from flags and list sizes. Each count function binds its parameters in the order its builder
 * numbers them. With no deletion flag set, the predicate matches nothing ("0 = 1"), or for device
 * sessions no query is built and the count is zero.
 */
#include "tandemquill/db/retention.hpp"

#include <fmt/format.h>

#include "tandemquill/db/in_list.hpp"

namespace tandemquill::db {

namespace {
// An empty vector gives an empty string; {"a","b"} with " OR " gives "a OR b".
std::string join(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += sep;
    out += pieces[i];
  }
  return out;
}

}  // namespace

std::string expired_invites_where(bool delete_expired, bool delete_consumed, bool delete_revoked) {
  std::vector<std::string> pieces;
  if (delete_expired) pieces.emplace_back("(expires_at IS NOT NULL AND expires_at < $1)");
  // max_uses 0 or below has no use limit, so such an invite is never consumed.
  if (delete_consumed) pieces.emplace_back("(max_uses > 0 AND use_count >= max_uses)");
  if (delete_revoked) pieces.emplace_back("(revoked = TRUE)");
  // An always-false predicate keeps the statement valid when no flag is set. A bare "WHERE" would
  // not parse, and leaving out the WHERE would match every row.
  if (pieces.empty()) return "WHERE 0 = 1";
  return fmt::format("WHERE {}", join(pieces, " OR "));
}

// $1 is the cut-off. Type placeholders start at $2 and actor placeholders follow right after them:
// 2 types and 3 actors use $2..$3 and $4..$6. A zero count adds no clause.
std::string audit_log_retention_where(std::string_view head, std::size_t types, std::size_t actors) {
  std::string sql = fmt::format("{} WHERE ts < $1", head);
  if (types) sql += fmt::format(" AND event_type NOT IN ({})", placeholder_list(2, types));
  // Rows without an actor stay prunable.
  if (actors) sql += fmt::format(" AND (actor_user_id IS NULL OR actor_user_id NOT IN ({}))", placeholder_list(types + 2, actors));
  return sql;
}

void consumed_tokens_where(std::string& sql, bool delete_used, bool delete_expired, std::size_t n) {
  std::vector<std::string> pieces;
  if (delete_used) pieces.emplace_back("used_at IS NOT NULL");
  // The used_at IS NULL test keeps used tokens out of the time rule, so with only delete_expired
  // set a used but expired token stays.
  if (delete_expired) pieces.push_back(fmt::format("(used_at IS NULL AND expires_at < ${})", n));
  sql += " WHERE ";
  sql += pieces.empty() ? std::string("0 = 1") : join(pieces, " OR ");
}

// Returns an id subquery rather than a WHERE, because keeping each user's newest sessions needs a
// window over the whole table. nullopt tells the caller there is nothing to select.
std::optional<std::string> device_sessions_retention_where(bool delete_revoked, bool delete_expired,
                                                           std::uint32_t keep_last_per_user) {
  std::vector<std::string> pieces;
  if (delete_revoked) pieces.emplace_back("revoked = TRUE");
  if (delete_expired) pieces.emplace_back("expires_at <= $1");
  if (pieces.empty()) return std::nullopt;
  std::string sql = fmt::format("SELECT id FROM device_sessions WHERE ({})", join(pieces, " OR "));
  // Zero sets no floor and leaves $2 unused. With 2 and a user whose sessions were created at 10,
  // 20 and 30, the 30 and 20 sessions rank 1 and 2 and are kept even if revoked; the 10 session
  // stays a candidate.
  if (keep_last_per_user != 0)
    sql +=
        " AND id NOT IN ( SELECT id FROM ( SELECT id, ROW_NUMBER() OVER ( PARTITION BY user_id ORDER BY created_at DESC ) "
        "AS rn FROM device_sessions ) ranked WHERE rn <= $2 )";
  return sql;
}

// An update is a candidate once its document has a snapshot whose created_at is at least $1 past
// the update's. Placeholders are numbered densely, so with keep 0 and batch 500 the limit is $2.
std::string doc_updates_retention_select(std::uint32_t keep_recent_n_per_doc, std::uint32_t batch_size) {
  std::string sql =
      "SELECT u.id FROM doc_updates u WHERE EXISTS ( SELECT 1 FROM doc_snapshots s WHERE s.doc_id = u.doc_id AND "
      "s.created_at >= u.created_at + $1 )";
  if (keep_recent_n_per_doc != 0)
    sql +=
        " AND u.id NOT IN ( SELECT id FROM ( SELECT id, ROW_NUMBER() OVER ( PARTITION BY doc_id ORDER BY seq DESC ) AS rn "
        "FROM doc_updates ) ranked WHERE rn <= $2 )";
  if (batch_size != 0) sql += fmt::format(" LIMIT {}", keep_recent_n_per_doc != 0 ? "$3" : "$2");
  return sql;
}

std::int64_t count_expired_revoked_tokens(Conn& c, std::int64_t cutoff) {
  return c.scalar<std::int64_t>("SELECT COUNT(*) FROM revoked_tokens WHERE expires_at < $1", {cutoff});
}

std::int64_t count_prunable_audit_log(Conn& c, std::int64_t cutoff, const std::vector<std::string>& types,
                                      const std::vector<std::string>& actors) {
  Params params{cutoff};
  for (const auto& t : types) params.emplace_back(t);
  for (const auto& a : actors) params.emplace_back(a);
  return c.scalar<std::int64_t>(
      audit_log_retention_where("SELECT COUNT(*) FROM audit_log", types.size(), actors.size()), params);
}

// Binds $2 only when the builder used it; with no flag set it returns 0 without a query.
std::int64_t count_prunable_device_sessions(Conn& c, std::int64_t now, bool delete_revoked, bool delete_expired,
                                            std::uint32_t keep_last_per_user) {
  auto select = device_sessions_retention_where(delete_revoked, delete_expired, keep_last_per_user);
  if (!select) return 0;
  Params params{now};
  if (keep_last_per_user != 0) params.emplace_back(static_cast<std::int64_t>(keep_last_per_user));
  return c.scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM ({}) AS m", *select), params);
}

namespace {
std::int64_t count_consumed_tokens(Conn& c, std::string_view table, std::int64_t cutoff, bool delete_used,
                                   bool delete_expired) {
  std::string sql = fmt::format("SELECT COUNT(*) FROM {}", table);
  consumed_tokens_where(sql, delete_used, delete_expired, 1);
  return c.scalar<std::int64_t>(sql, {cutoff});
}
}  // namespace

std::int64_t count_prunable_email_verification_tokens(Conn& c, std::int64_t cutoff, bool delete_used,
                                                      bool delete_expired) {
  return count_consumed_tokens(c, "email_verification_tokens", cutoff, delete_used, delete_expired);
}

std::int64_t count_prunable_password_reset_tokens(Conn& c, std::int64_t cutoff, bool delete_used, bool delete_expired) {
  return count_consumed_tokens(c, "password_reset_tokens", cutoff, delete_used, delete_expired);
}

// Runs one WHERE text against both tables, binding now as $1 each time, and sums the counts.
std::int64_t count_expired_invites(Conn& c, std::int64_t now, bool delete_expired, bool delete_consumed,
                                   bool delete_revoked, bool include_device_invites) {
  std::string where = expired_invites_where(delete_expired, delete_consumed, delete_revoked);
  std::int64_t n = c.scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM invites {}", where), {now});
  if (include_device_invites)
    n += c.scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM device_invites {}", where), {now});
  return n;
}

// With a non-zero batch_size the inner LIMIT caps the count: 1200 candidates and batch 500 count
// 500.
std::int64_t count_prunable_doc_updates(Conn& c, std::int64_t reserve_recent_s, std::uint32_t keep_recent_n_per_doc,
                                        std::uint32_t batch_size) {
  Params params{reserve_recent_s};
  if (keep_recent_n_per_doc != 0) params.emplace_back(static_cast<std::int64_t>(keep_recent_n_per_doc));
  if (batch_size != 0) params.emplace_back(static_cast<std::int64_t>(batch_size));
  return c.scalar<std::int64_t>(
      fmt::format("SELECT COUNT(*) FROM ({}) AS m", doc_updates_retention_select(keep_recent_n_per_doc, batch_size)),
      params);
}

std::int64_t count_orphan_file_blobs(Conn& c) {
  return c.scalar<std::int64_t>("SELECT COUNT(*) FROM file_blobs WHERE ref_count <= 0");
}

std::int64_t count_orphan_snapshot_blobs(Conn& c) {
  return c.scalar<std::int64_t>(
      "SELECT COUNT(*) FROM snapshot_blobs WHERE NOT EXISTS ( SELECT 1 FROM doc_snapshots WHERE "
      "doc_snapshots.data_hash = snapshot_blobs.content_hash )");
}

std::int64_t count_orphan_thumbnails(Conn& c) {
  return c.scalar<std::int64_t>(
      "SELECT COUNT(*) FROM thumbnails t WHERE NOT EXISTS (SELECT 1 FROM file_blobs fb WHERE fb.content_hash = "
      "t.source_hash)");
}

}  // namespace tandemquill::db
