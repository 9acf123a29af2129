// Invites, the audit listing and settings override rows on every backend.
#include <gtest/gtest.h>

#include <atomic>

#include "storage_fixture.hpp"
#include "tandemquill/db/audit.hpp"
#include "tandemquill/db/invites.hpp"
#include "tandemquill/db/settings.hpp"
#include "tandemquill/db/users.hpp"

namespace tandemquill::db {
namespace {

using Invites = StorageTest;

// The invite must exist, since the lookup result is dereferenced without a check.
std::int64_t stored_uses(StorageTest& t, std::string_view code) {
  return t.run([&](Conn& c) { return get_invite(c, code)->use_count; });
}

TEST_P(Invites, CreateAndGet) {
  auto t0 = now_unix_secs();
  run([](Conn& c) {
    create_user(c, "u1", "ann", {}, {}, {}, {});
    // "ABC" is made by u1 for role editor, with at most 3 uses and an expiry of 9999; "BOOT" has
    // no creator and no expiry.
    create_invite(c, "ABC", std::string_view("u1"), "editor", 3, std::int64_t{9999});
    create_invite(c, "BOOT", std::nullopt, "admin", 1, std::nullopt);
  });
  auto abc = *run([](Conn& c) { return get_invite(c, "ABC"); });
  EXPECT_GE(abc.created_at, t0);
  // A new invite starts with a use_count of 0 and is not revoked. created_at is copied from the
  // row itself, because only its lower bound t0 is known.
  EXPECT_EQ(abc, (InviteRow{"ABC", "u1", "editor", 3, 0, 9999, false, abc.created_at}));
  EXPECT_EQ(run([](Conn& c) { return get_invite(c, "BOOT"); })->created_by, std::nullopt);
  // Codes are looked up case-sensitively, so "abc" does not find "ABC".
  EXPECT_FALSE(run([](Conn& c) { return get_invite(c, "abc"); }));

  // Reusing a code fails in the database, and the original row keeps its role.
  expect_error(ServerError::Kind::Database, {},
               [](Conn& c) { create_invite(c, "ABC", std::nullopt, "viewer", 1, std::nullopt); });
  EXPECT_EQ(run([](Conn& c) { return get_invite(c, "ABC"); })->role, "editor");
  // Deleting the creator keeps the invite without one.
  run([](Conn& c) { c.execute("DELETE FROM users WHERE id = $1", {"u1"}); });
  // Deleting the creating user clears created_by instead of deleting the invite.
  EXPECT_EQ(run([](Conn& c) { return get_invite(c, "ABC"); })->created_by, std::nullopt);
}

// redeem_invite returns the row as it was read, before the increment, so it reports 0 uses while
// the stored count becomes 1.
TEST_P(Invites, RedeemCountsOneUseAndReturnsTheRowAsRead) {
  run([](Conn& c) { create_invite(c, "ONE", std::nullopt, "viewer", 1, std::nullopt); });
  auto row = run([](Conn& c) { return redeem_invite(c, "ONE"); });
  EXPECT_EQ(row.use_count, 0);
  EXPECT_EQ(stored_uses(*this, "ONE"), 1);
  // Once max_uses is reached, redeeming is refused and the stored count does not move.
  expect_error(ServerError::Kind::InvalidInput, "invite code has been fully used",
               [](Conn& c) { redeem_invite(c, "ONE"); });
  EXPECT_EQ(stored_uses(*this, "ONE"), 1);
  expect_error(ServerError::Kind::NotFound, "invite code not found", [](Conn& c) { redeem_invite(c, "NONE"); });
}

// A max_uses of 0 or of a negative number means no limit. Each redemption returns the count from
// before it: 0, 1 and then 2.
TEST_P(Invites, UnlimitedInvitesNeverRunOut) {
  run([](Conn& c) {
    create_invite(c, "ZERO", std::nullopt, "viewer", 0, std::nullopt);
    create_invite(c, "NEG", std::nullopt, "viewer", -1, std::nullopt);
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run([](Conn& c) { return redeem_invite(c, "ZERO"); }).use_count, i);
    EXPECT_EQ(run([](Conn& c) { return redeem_invite(c, "NEG"); }).use_count, i);
  }
  EXPECT_EQ(stored_uses(*this, "ZERO"), 3);
  EXPECT_EQ(stored_uses(*this, "NEG"), 3);
}

// RX is both revoked and expired, and reports revoked. XU is both used up and expired, and reports
// expired. So the checks run in the order revoked, expired, then uses.
TEST_P(Invites, RefusalsComeInOrderAndChangeNothing) {
  const std::int64_t now = 1000;
  run([&](Conn& c) {
    create_invite(c, "EDGE", std::nullopt, "viewer", 1, now);
    create_invite(c, "RX", std::nullopt, "viewer", 1, now - 1);
    c.execute("UPDATE invites SET revoked = $1 WHERE code = 'RX'", {true});
    create_invite(c, "XU", std::nullopt, "viewer", 1, now - 1);
    c.execute("UPDATE invites SET use_count = 1 WHERE code = 'XU'");
  });
  expect_error(ServerError::Kind::InvalidInput, "invite code has been revoked",
               [&](Conn& c) { redeem_invite(c, "RX", now); });
  expect_error(ServerError::Kind::InvalidInput, "invite code has expired", [&](Conn& c) { redeem_invite(c, "XU", now); });
  EXPECT_EQ(stored_uses(*this, "RX"), 0);
  // An invite whose expires_at equals the current time is still accepted.
  EXPECT_EQ(run([&](Conn& c) { return redeem_invite(c, "EDGE", now); }).code, "EDGE");  // valid in its expiry second
}

// Two threads race for the single use of each code; the round is repeated five times to give the
// race a chance to show.
TEST_P(Invites, ConcurrentRedemptionsOfTheLastUseHaveOneWinner) {
  for (int round = 0; round < 5; ++round) {
    std::string code = "RACE" + std::to_string(round);
    run([&](Conn& c) { create_invite(c, code, std::nullopt, "viewer", 1, std::nullopt); });
    std::atomic<int> wins{0}, spent{0};
    // Exactly one redemption may succeed. The other must see the code as fully used, not as an
    // error of another kind, and the stored count must end at 1.
    parallel(2, [&](int) {
      try {
        run([&](Conn& c) { return redeem_invite(c, code); });
        ++wins;
      } catch (const ServerError& e) {
        EXPECT_EQ(e.kind(), ServerError::Kind::InvalidInput) << e.display();
        EXPECT_EQ(e.payload(), "invite code has been fully used");
        ++spent;
      }
    });
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(spent.load(), 1);
    EXPECT_EQ(stored_uses(*this, code), 1);
  }
}

// Only code, user, expiry and creation time are inserted. The decoded row shows the column
// defaults: max_uses 1, use_count 0, not revoked.
TEST_P(Invites, DeviceInviteRowsDecode) {
  run([](Conn& c) {
    create_user(c, "u1", "ann", {}, {}, {}, {});
    c.execute("INSERT INTO device_invites (code, user_id, expires_at, created_at) VALUES ('D1', 'u1', NULL, 7)");
  });
  auto row = run([](Conn& c) {
    return DeviceInviteRow::decode(c.query_one(
        "SELECT code, user_id, max_uses, use_count, expires_at, revoked, created_at FROM device_invites WHERE code = $1",
        {"D1"}));
  });
  EXPECT_EQ(row, (DeviceInviteRow{"D1", "u1", 1, 0, std::nullopt, false, 7}));
}

// ---- audit listing ----

using Audit = StorageTest;

// Writes an audit row with fixed IP, request id, metadata, outcome and the hash placeholders "p"
// and "r"; only id, time, event, actor and target vary.
void audit_row(Conn& c, std::string id, std::int64_t ts, std::string event, std::optional<std::string> actor = {},
               std::optional<std::string> target_type = {}, std::optional<std::string> target_id = {}) {
  c.execute(
      "INSERT INTO audit_log (id, ts, event_type, actor_user_id, actor_ip, request_id, target_type, target_id, "
      "metadata, outcome, prev_hash, row_hash) VALUES ($1, $2, $3, $4, '10.0.0.1', 'req', $5, $6, '{\"a\":1}', "
      "'success', 'p', 'r')",
      {id, ts, event, actor, target_type, target_id});
}

std::vector<std::string> ids(const std::vector<AuditLogRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Listings come newest first by ts. An empty event_type is a real filter that matches only the row
// with an empty event. The time window is inclusive at since and exclusive at until: 20..40 yields
// b and c but not d.
TEST_P(Audit, FiltersPagesAndOrder) {
  run([](Conn& c) {
    audit_row(c, "a", 10, "auth.login", "u1");
    audit_row(c, "b", 20, "auth.login", "u2");
    audit_row(c, "c", 30, "admin.invite_create", "u1", "invite", "I1");
    audit_row(c, "d", 40, "", std::nullopt, "invite", "I2");
  });
  auto list = [&](AuditLogFilter f) { return ids(run([&](Conn& c) { return build_audit_log_query(c, f); })); };
  using V = std::vector<std::string>;
  EXPECT_EQ(list({}), (V{"d", "c", "b", "a"}));
  AuditLogFilter f;
  f.event_type = "auth.login";
  EXPECT_EQ(list(f), (V{"b", "a"}));
  f = {};
  f.event_type = "";
  EXPECT_EQ(list(f), (V{"d"}));
  f = {};
  f.actor_user_id = "u1";
  EXPECT_EQ(list(f), (V{"c", "a"}));
  f = {};
  f.target_type = "invite";
  f.target_id = "I2";
  EXPECT_EQ(list(f), (V{"d"}));
  f = {};
  f.since_ts = 20;
  f.until_ts = 40;
  EXPECT_EQ(list(f), (V{"c", "b"}));
  f.since_ts = 40;
  EXPECT_EQ(list(f), V{});
  f = {};
  // A limit of 0 returns one row, the newest, not zero rows.
  f.limit = 0;
  EXPECT_EQ(list(f), (V{"d"}));
  f.limit = 2;
  f.offset = 1;
  // Offset skips the newest rows before the limit applies: skipping d leaves c and b.
  EXPECT_EQ(list(f), (V{"c", "b"}));
  f.offset = 10;
  EXPECT_EQ(list(f), V{});
}

// The listing leaves prev_hash and row_hash empty; decode fills them only when the query selects
// those columns.
TEST_P(Audit, RowsDecodeWithoutTheChainColumns) {
  run([](Conn& c) { audit_row(c, "a", 10, "auth.login", "u1", "user", "u1"); });
  auto rows = run([](Conn& c) { return build_audit_log_query(c, {}); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (AuditLogRow{"a", 10, "auth.login", "u1", "10.0.0.1", "req", "user", "u1", "{\"a\":1}", "success",
                                  std::nullopt, std::nullopt}));
  // The chain check selects all twelve columns and gets the hashes.
  auto full = run([](Conn& c) { return AuditLogRow::decode(c.query_one("SELECT * FROM audit_log")); });
  EXPECT_EQ(full.prev_hash, "p");
  EXPECT_EQ(full.row_hash, "r");
}

TEST_P(Audit, PageSizeIsCappedAtOneThousand) {
  run([](Conn& c) {
    // All 1005 inserts run in one transaction and commit once.
    auto tx = c.transaction();
    for (int i = 0; i < 1005; ++i) audit_row(c, "r" + std::to_string(i), i, "e");
    tx.commit();
  });
  AuditLogFilter f;
  f.limit = 5000;
  auto rows = run([&](Conn& c) { return build_audit_log_query(c, f); });
  // A requested limit of 5000 is cut to 1000 rows, still newest first, so the first row is ts
  // 1004. A smaller limit of 100 is honoured as given.
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows.front().ts, 1004);
  f.limit = 100;
  EXPECT_EQ(run([&](Conn& c) { return build_audit_log_query(c, f); }).size(), 100u);
}

// ---- settings overrides ----

using Settings = StorageTest;

// The rows come back sorted by scope and then by route, global before route and "" before any
// path. Values are returned verbatim, so "not json" passes through unparsed.
TEST_P(Settings, RowsComeInReplayOrderUninterpreted) {
  EXPECT_TRUE(run([](Conn& c) { return list_settings_overrides(c); }).empty());
  run([](Conn& c) {
    auto put = [&](const char* scope, const char* route, const char* key, const char* value) {
      c.execute("INSERT INTO settings_overrides (scope, route, key, value, set_at, set_by) VALUES ($1, $2, $3, $4, 5, 'op')",
                {scope, route, key, value});
    };
    put("route", "/b", "limits.x", "1");
    put("global", "", "b.key", "not json");
    put("route", "", "a.key", "2");
    put("global", "/odd", "a.key", "true");
  });
  auto rows = run([](Conn& c) { return list_settings_overrides(c); });
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (SettingsOverrideRow{"global", "", "b.key", "not json", 5, "op"}));
  EXPECT_EQ(rows[1], (SettingsOverrideRow{"global", "/odd", "a.key", "true", 5, "op"}));
  EXPECT_EQ(rows[2].route, "");
  EXPECT_EQ(rows[3].route, "/b");
}

INSTANTIATE_STORAGE_TEST(Invites);
INSTANTIATE_STORAGE_TEST(Audit);
INSTANTIATE_STORAGE_TEST(Settings);

}  // namespace
}  // namespace tandemquill::db
