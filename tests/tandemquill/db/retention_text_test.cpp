// Predicate texts of the retention policies and the audit listing: pure builders.
#include <gtest/gtest.h>

#include "tandemquill/db/audit.hpp"
#include "tandemquill/db/retention.hpp"

namespace tandemquill::db {
namespace {

TEST(RetentionText, ExpiredInvitesPiecesInFixedOrder) {
  // Each enabled criterion is parenthesised and joined with OR, in the fixed order expiry,
  // exhaustion, revocation. With none enabled the clause matches no row.
  EXPECT_EQ(expired_invites_where(false, false, false), "WHERE 0 = 1");
  EXPECT_EQ(expired_invites_where(false, false, true), "WHERE (revoked = TRUE)");
  EXPECT_EQ(expired_invites_where(true, true, true),
            "WHERE (expires_at IS NOT NULL AND expires_at < $1) OR (max_uses > 0 AND use_count >= max_uses) OR "
            "(revoked = TRUE)");
  EXPECT_EQ(expired_invites_where(false, true, false), "WHERE (max_uses > 0 AND use_count >= max_uses)");
}

TEST(RetentionText, AuditLogExemptionsNumberTheirPlaceholders) {
  // $1 is always the timestamp cutoff. Exempt event types take the next placeholders, then exempt
  // actor ids, and an empty list drops its clause. The IS NULL guard is needed because NOT IN
  // yields unknown for a NULL actor, which would otherwise exclude those rows.
  EXPECT_EQ(audit_log_retention_where("DELETE FROM audit_log", 0, 0), "DELETE FROM audit_log WHERE ts < $1");
  EXPECT_EQ(audit_log_retention_where("SELECT COUNT(*) FROM audit_log", 2, 1),
            "SELECT COUNT(*) FROM audit_log WHERE ts < $1 AND event_type NOT IN ($2,$3)"
            " AND (actor_user_id IS NULL OR actor_user_id NOT IN ($4))");
  // No event types and three actors, so the actor list takes $2 to $4.
  EXPECT_EQ(audit_log_retention_where("X", 0, 3),
            "X WHERE ts < $1 AND (actor_user_id IS NULL OR actor_user_id NOT IN ($2,$3,$4))");
}

TEST(RetentionText, ConsumedTokens) {
  std::string none = "SELECT COUNT(*) FROM t";
  // Appends to the string in place. The last argument numbers the placeholder for the expiry
  // cutoff, as the $3 case below shows.
  consumed_tokens_where(none, false, false, 1);
  EXPECT_EQ(none, "SELECT COUNT(*) FROM t WHERE 0 = 1");
  std::string both = "DELETE FROM t";
  consumed_tokens_where(both, true, true, 1);
  EXPECT_EQ(both, "DELETE FROM t WHERE used_at IS NOT NULL OR (used_at IS NULL AND expires_at < $1)");
  std::string later;
  consumed_tokens_where(later, false, true, 3);
  // An empty starting string leaves the clause with its leading space.
  EXPECT_EQ(later, " WHERE (used_at IS NULL AND expires_at < $3)");
}

TEST(RetentionText, DeviceSessions) {
  // The arguments are revoked, expired and a per-user keep count; with neither criterion there is
  // no query. A nonzero keep count ranks each user's sessions newest first and spares the top $2
  // of them; 0 adds no ranking.
  EXPECT_FALSE(device_sessions_retention_where(false, false, 5));
  EXPECT_EQ(*device_sessions_retention_where(true, true, 0),
            "SELECT id FROM device_sessions WHERE (revoked = TRUE OR expires_at <= $1)");
  auto kept = *device_sessions_retention_where(false, true, 2);
  EXPECT_EQ(kept,
            "SELECT id FROM device_sessions WHERE (expires_at <= $1) AND id NOT IN ( SELECT id FROM ( SELECT id, "
            "ROW_NUMBER() OVER ( PARTITION BY user_id ORDER BY created_at DESC ) AS rn FROM device_sessions ) ranked "
            "WHERE rn <= $2 )");
}

TEST(RetentionText, DocUpdatesLimitTakesTheNextFreePlaceholder) {
  // $1 is the age gap between an update and a later snapshot of its document. The LIMIT takes the
  // next free placeholder after any ranking clause, and a zero limit adds no LIMIT.
  const std::string head =
      "SELECT u.id FROM doc_updates u WHERE EXISTS ( SELECT 1 FROM doc_snapshots s WHERE s.doc_id = u.doc_id AND "
      "s.created_at >= u.created_at + $1 )";
  EXPECT_EQ(doc_updates_retention_select(0, 0), head);
  EXPECT_EQ(doc_updates_retention_select(0, 500), head + " LIMIT $2");
  auto both = doc_updates_retention_select(3, 500);
  EXPECT_NE(both.find("WHERE rn <= $2 )"), std::string::npos);
  EXPECT_TRUE(both.ends_with(" LIMIT $3"));
}

TEST(AuditQueryText, PlaceholdersFollowThePresentFilters) {
  AuditLogFilter none;
  none.limit = 0;
  auto q = audit_log_query(none);
  EXPECT_EQ(q.sql,
            "SELECT id, ts, event_type, actor_user_id, actor_ip, request_id, target_type, target_id, metadata, outcome "
            "FROM audit_log WHERE 1=1 ORDER BY ts DESC LIMIT $1 OFFSET $2");
  EXPECT_EQ(q.params, (Params{Value(std::int64_t{1}), Value(std::int64_t{0})}));

  // Positional fields: event type, actor, target type, target id, since, until, limit, offset.
  // Only present filters take placeholders, in this fixed order, followed by limit and offset.
  AuditLogFilter all{"e", "a", "tt", "ti", 10, 20, 5000, 7};
  q = audit_log_query(all);
  EXPECT_TRUE(q.sql.ends_with(" WHERE 1=1 AND event_type = $1 AND actor_user_id = $2 AND target_type = $3 AND "
                              "target_id = $4 AND ts >= $5 AND ts < $6 ORDER BY ts DESC LIMIT $7 OFFSET $8"))
      << q.sql;
  ASSERT_EQ(q.params.size(), 8u);
  EXPECT_EQ(q.params[6], Value(std::int64_t{1000}));
  EXPECT_EQ(q.params[7], Value(std::int64_t{7}));

  AuditLogFilter some;
  // An empty target id still counts as present and filters by equality with the empty string.
  some.target_id = "";
  some.until_ts = 3;
  q = audit_log_query(some);
  EXPECT_NE(q.sql.find("AND target_id = $1 AND ts < $2 ORDER BY ts DESC LIMIT $3 OFFSET $4"), std::string::npos);
  EXPECT_EQ(q.params[0], Value(std::string()));
}

}  // namespace
}  // namespace tandemquill::db
