// Users, lockout, device keys and device sessions on every backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "storage_fixture.hpp"
#include "tandemquill/db/device_sessions.hpp"
#include "tandemquill/db/lockout.hpp"
#include "tandemquill/db/revoked_tokens.hpp"
#include "tandemquill/db/user_keys.hpp"
#include "tandemquill/db/users.hpp"

namespace tandemquill::db {
namespace {

using Accounts = StorageTest;

// Wraps create_user with no password hash or display name. E-mail and key default to none and the
// creation time to 100, so tests can set the order of users through the last argument.
void add_user(Conn& c, std::string_view id, std::string_view name, std::optional<std::string_view> email = {},
              std::optional<std::string_view> key = {}, std::int64_t now = 100) {
  create_user(c, id, name, email, std::nullopt, std::nullopt, key, now);
}

// t0 is read before the insert. created_at, which is taken from the clock when no time is passed,
// can then be checked to lie between t0 and a reading taken afterwards. Username lookup matches
// case exactly: "alice" and "Alice" are different accounts, and "ALICE" finds neither.
TEST_P(Accounts, CreateAndReadUsers) {
  auto t0 = now_unix_secs();
  run([](Conn& c) {
    create_user(c, "u1", "Alice", std::string_view("a@x"), std::string_view("hash"), std::string_view("Al"),
                std::string_view("pk1"));
    add_user(c, "u2", "alice");  // differs in case only: another account
    add_user(c, "u3", "bob");    // no e-mail: NULLs never collide
    add_user(c, "u4", "carol");
  });
  auto u1 = run([](Conn& c) { return get_user(c, "u1"); });
  ASSERT_TRUE(u1);
  // A new account reads back unrevoked, with an empty role text and the given e-mail, hash,
  // display name and key.
  EXPECT_EQ(*u1, (UserRow{"u1", "Alice", "a@x", "hash", false, "Al", "", "pk1"}));
  auto created = run([](Conn& c) { return c.scalar<std::int64_t>("SELECT created_at FROM users WHERE id = $1", {"u1"}); });
  EXPECT_GE(created, t0);
  EXPECT_LE(created, now_unix_secs());

  EXPECT_EQ(run([](Conn& c) { return get_user_by_username(c, "alice"); })->id, "u2");
  EXPECT_EQ(run([](Conn& c) { return get_user_by_username(c, "Alice"); })->id, "u1");
  EXPECT_FALSE(run([](Conn& c) { return get_user_by_username(c, "ALICE"); }));
  EXPECT_FALSE(run([](Conn& c) { return get_user(c, "nobody"); }));
}

// Users are inserted as late, early, mid with creation times 300, 100, 200. Listing returns early,
// mid, late, so the order follows the creation time, not the insertion order.
TEST_P(Accounts, ListUsersOldestFirst) {
  EXPECT_TRUE(run([](Conn& c) { return list_users(c); }).empty());
  run([](Conn& c) {
    add_user(c, "late", "late", {}, {}, 300);
    add_user(c, "early", "early", {}, {}, 100);
    add_user(c, "mid", "mid", {}, {}, 200);
  });
  auto users = run([](Conn& c) { return list_users(c); });
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].id, "early");
  EXPECT_EQ(users[1].id, "mid");
  EXPECT_EQ(users[2].id, "late");
}

TEST_P(Accounts, DuplicateAccountFieldsAreConflictsAndWriteNothing) {
  run([](Conn& c) { add_user(c, "u1", "ann", std::string_view("a@x"), std::string_view("pk")); });
  struct Case {
    const char* id;
    const char* name;
    std::optional<std::string_view> email, key;
  };
  // The four cases repeat, in turn, u1's id, its username, its e-mail and its public key. Each
  // must fail with the same conflict message, and the final count of one user shows that none of
  // them left a row behind.
  for (const Case& k : {Case{"u1", "other", {}, {}}, Case{"u2", "ann", {}, {}}, Case{"u3", "x", "a@x", {}},
                        Case{"u4", "y", {}, "pk"}}) {
    expect_error(ServerError::Kind::Conflict, "username or email already exists",
                 [&](Conn& c) { add_user(c, k.id, k.name, k.email, k.key); });
  }
  EXPECT_EQ(run([](Conn& c) { return list_users(c); }).size(), 1u);
}

// Each setter changes one column of u1. u2 holds the key "taken" so that a later write of that key
// to u1 collides.
TEST_P(Accounts, UpdatesOfSingleColumns) {
  run([](Conn& c) {
    add_user(c, "u1", "ann");
    add_user(c, "u2", "bob", {}, std::string_view("taken"));
    set_user_public_key(c, "u1", "k1");
    set_user_role(c, "u1", "service");
    set_user_revoked(c, "u1", true);
    // Unknown ids are no error and change nothing.
    set_user_public_key(c, "ghost", "k9");
    set_user_role(c, "ghost", "admin");
    set_user_revoked(c, "ghost", true);
  });
  auto u1 = *run([](Conn& c) { return get_user(c, "u1"); });
  EXPECT_EQ(u1.public_key, "k1");
  EXPECT_EQ(u1.role, "service");
  EXPECT_TRUE(u1.revoked);
  EXPECT_EQ(run([](Conn& c) { return list_users(c); }).size(), 2u);
  // A key held by another account is a plain database failure here, not a conflict.
  expect_error(ServerError::Kind::Database, {}, [](Conn& c) { set_user_public_key(c, "u1", "taken"); });
  // After the failed write u1 still holds k1, so the failure left the row unchanged.
  EXPECT_EQ(run([](Conn& c) { return get_user(c, "u1"); })->public_key, "k1");
}

// Revocation status has three outcomes, so a missing account is told apart from an active one.
// E-mail and token cutoff both read as empty for an account without a value and for one that does
// not exist.
TEST_P(Accounts, RevocationStatusEmailAndTokenCutoff) {
  run([](Conn& c) {
    add_user(c, "u1", "ann", std::string_view("a@x"));
    add_user(c, "u2", "bob");
    set_user_revoked(c, "u2", true);
    // Writes the cutoff 555 straight into the column, so the reader is tested without its setter.
    c.execute("UPDATE users SET tokens_invalid_before = $1 WHERE id = $2", {std::int64_t{555}, "u1"});
  });
  EXPECT_EQ(run([](Conn& c) { return is_user_revoked(c, "u1"); }), UserRevocationStatus::Active);
  EXPECT_EQ(run([](Conn& c) { return is_user_revoked(c, "u2"); }), UserRevocationStatus::Revoked);
  EXPECT_EQ(run([](Conn& c) { return is_user_revoked(c, "u3"); }), UserRevocationStatus::Missing);
  EXPECT_EQ(run([](Conn& c) { return get_user_email(c, "u1"); }), "a@x");
  EXPECT_EQ(run([](Conn& c) { return get_user_email(c, "u2"); }), std::nullopt);
  EXPECT_EQ(run([](Conn& c) { return get_user_email(c, "u3"); }), std::nullopt);
  EXPECT_EQ(run([](Conn& c) { return get_tokens_invalid_before(c, "u1"); }), 555);
  EXPECT_EQ(run([](Conn& c) { return get_tokens_invalid_before(c, "u2"); }), std::nullopt);
  EXPECT_EQ(run([](Conn& c) { return get_tokens_invalid_before(c, "u3"); }), std::nullopt);
}

// The watcher's batched reads: more ids than one statement takes, unknown ids left out.
TEST_P(Accounts, TokenStatesAndRevokedIdsAreReadForManyIdsAtOnce) {
  // 1001 accounts plus the unknown "nobody" give 1002 ids. Only 1001 states come back, because
  // unknown ids are left out. The 1001 token ids include three revoked ones, at the start, middle
  // and end of the range.
  constexpr int kUsers = 1001;
  std::vector<std::string> ids, jtis;
  for (int i = 0; i < kUsers; ++i) ids.push_back(fmt::format("u{}", i));
  ids.push_back("nobody");
  for (int i = 0; i < 1001; ++i) jtis.push_back(fmt::format("j{}", i));
  run([&](Conn& c) {
    for (int i = 0; i < kUsers; ++i) add_user(c, ids[i], ids[i]);
    set_user_revoked(c, "u1", true);
    set_tokens_invalid_before(c, "u1000", std::int64_t{77});
    for (auto j : {"j3", "j700", "j1000"}) revoke_token(c, j, "u3", 1000);
  });
  auto states = run([&](Conn& c) { return user_token_states(c, ids); });
  ASSERT_EQ(states.size(), static_cast<std::size_t>(kUsers));
  std::map<std::string, UserTokenState> by_id;
  // States are keyed by id because the test does not depend on their order.
  for (auto& s : states) by_id[s.id] = s;
  EXPECT_EQ(by_id.at("u1"), (UserTokenState{"u1", true, std::nullopt}));
  EXPECT_EQ(by_id.at("u1000"), (UserTokenState{"u1000", false, 77}));
  EXPECT_EQ(by_id.at("u600"), (UserTokenState{"u600", false, std::nullopt}));
  auto revoked = run([&](Conn& c) { return revoked_token_ids_among(c, jtis); });
  // Sorted first because the order of the revoked ids is not checked. String order puts j1000
  // before j3.
  std::sort(revoked.begin(), revoked.end());
  EXPECT_EQ(revoked, (std::vector<std::string>{"j1000", "j3", "j700"}));
  EXPECT_TRUE(run([](Conn& c) { return user_token_states(c, {}); }).empty());
}

// Role text is stored and read back as it is, not checked against a list. The hand-written query
// selects fewer columns than UserRow holds, and decoding that row fails as a database error.
TEST_P(Accounts, UnexpectedRoleTextDecodesUnchangedButAMissingColumnFails) {
  run([](Conn& c) {
    add_user(c, "u1", "ann");
    set_user_role(c, "u1", "Super Admin");
  });
  EXPECT_EQ(run([](Conn& c) { return get_user(c, "u1"); })->role, "Super Admin");
  expect_error(ServerError::Kind::Database, {}, [](Conn& c) {
    return UserRow::decode(c.query_one("SELECT id, username, email, revoked, display_name, role, public_key FROM users"));
  });
}

// ---- lockout ----

TEST_P(Accounts, LockoutRunWithTheDefaultPolicy) {
  // With the default policy, the first four failures only count. The fifth, at now + 1, locks the
  // account until 60 seconds later, now + 61. The stored state then holds count 5, that lock end
  // and the time of the last failure.
  run([](Conn& c) { add_user(c, "u1", "ann"); });
  LockoutPolicy p;
  std::int64_t now = 10'000;
  for (int i = 1; i <= 4; ++i) {
    auto r = run([&](Conn& c) { return record_failed_login(c, "u1", p, now); });
    EXPECT_EQ(r, (FailedLoginResult{i, std::nullopt}));
  }
  auto fifth = run([&](Conn& c) { return record_failed_login(c, "u1", p, now + 1); });
  EXPECT_EQ(fifth, (FailedLoginResult{5, now + 61}));
  EXPECT_EQ(run([](Conn& c) { return get_lockout_state(c, "u1"); }), (LockoutState{5, now + 61, now + 1}));

  // A failure exactly one window after the previous one starts again; the run-out lock goes.
  auto again = run([&](Conn& c) { return record_failed_login(c, "u1", p, now + 1 + 900); });
  // The gap from the last failure is 900 seconds. The count restarts at 1, and the lock that ended
  // at now + 61 is reported as gone.
  EXPECT_EQ(again, (FailedLoginResult{1, std::nullopt}));

  // Reset returns the stored state to its default. A later failure then counts from 1 again, even
  // at the earlier timestamp now.
  run([](Conn& c) { reset_login_failures(c, "u1"); });
  EXPECT_EQ(run([](Conn& c) { return get_lockout_state(c, "u1"); }), LockoutState{});
  EXPECT_EQ(run([&](Conn& c) { return record_failed_login(c, "u1", p, now); }).failed_login_count, 1);
}

// The account starts with count 1, last failure at 0 and a lock until 5000. At 4000 the gap from 0
// exceeds the window, so the count restarts. At 4800 the gap is 800, giving 2. At 5000 the gap is
// 200, giving 3, and the lock's end equals now, so it is dropped. Three is below the threshold of
// five, so no new lock is set.
TEST_P(Accounts, LockoutKeepsARunningLockBelowTheThreshold) {
  run([](Conn& c) {
    add_user(c, "u1", "ann");
    c.execute("UPDATE users SET failed_login_count = 1, last_failed_login_at = 0, locked_until = 5000 WHERE id = $1",
              {"u1"});
  });
  LockoutPolicy p;
  // Outside the window (count restarts) but the lock still runs: it stays.
  EXPECT_EQ(run([&](Conn& c) { return record_failed_login(c, "u1", p, 4000); }), (FailedLoginResult{1, 5000}));
  EXPECT_EQ(run([&](Conn& c) { return record_failed_login(c, "u1", p, 4800); }), (FailedLoginResult{2, 5000}));
  // Once the lock has run out (its end is not after now) it is dropped.
  EXPECT_EQ(run([&](Conn& c) { return record_failed_login(c, "u1", p, 5000); }), (FailedLoginResult{3, std::nullopt}));
  EXPECT_EQ(run([](Conn& c) { return get_lockout_state(c, "u1"); }), (LockoutState{3, std::nullopt, 5000}));
}

// For an unknown id the result still reads as a first failure. The users table stays empty, so no
// row is created.
TEST_P(Accounts, LockoutOfAnUnknownAccountWritesNothing) {
  EXPECT_EQ(run([](Conn& c) { return get_lockout_state(c, "ghost"); }), LockoutState{});
  EXPECT_EQ(run([](Conn& c) { return record_failed_login(c, "ghost", LockoutPolicy{}, 100); }),
            (FailedLoginResult{1, std::nullopt}));
  run([](Conn& c) { reset_login_failures(c, "ghost"); });
  EXPECT_EQ(run([](Conn& c) { return c.scalar<std::int64_t>("SELECT COUNT(*) FROM users"); }), 0);
}

// Ten calls at the same timestamp run in parallel. The counts they report are exactly 1 to 10 with
// no repeats, and the stored count ends at 10, so no increment is lost. A result carries a lock
// exactly when its count is five or more.
TEST_P(Accounts, ConcurrentFailuresAreAllCounted) {
  run([](Conn& c) { add_user(c, "u1", "ann"); });
  LockoutPolicy p;
  constexpr int kCalls = 10;
  std::vector<FailedLoginResult> results(kCalls);
  parallel(kCalls, [&](int i) { results[i] = run([&](Conn& c) { return record_failed_login(c, "u1", p, 10'000); }); });
  std::set<std::int64_t> counts;
  for (const auto& r : results) {
    counts.insert(r.failed_login_count);
    EXPECT_EQ(r.locked_until.has_value(), r.failed_login_count >= 5) << r.failed_login_count;
  }
  EXPECT_EQ(counts.size(), std::size_t{kCalls});
  EXPECT_EQ(*counts.begin(), 1);
  EXPECT_EQ(*counts.rbegin(), kCalls);
  EXPECT_EQ(run([](Conn& c) { return get_lockout_state(c, "u1"); }).failed_login_count, kCalls);
}

// ---- device keys ----

TEST_P(Accounts, DeviceKeysRegisterListRevokeAndResolve) {
  // k2 is added before k1 but with a later time (200 against 100). Listing returns k1 first, so
  // keys are ordered by that time, not by insertion.
  run([](Conn& c) {
    add_user(c, "u1", "ann", std::string_view("a@x"));
    add_user(c, "u2", "bob");
    add_user_key(c, "k2", "u1", "PK2", std::string_view("phone"), std::string_view("X2"), std::string_view("u1"),
                 std::string_view("proxy"), 200);
    add_user_key(c, "k1", "u1", "PK1", {}, {}, {}, std::string_view("register"), 100);
  });
  auto keys = run([](Conn& c) { return list_user_keys(c, "u1"); });
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (UserKeyRow{"k1", "u1", "PK1", {}, false, {}, 100, {}, "register"}));
  EXPECT_EQ(keys[1], (UserKeyRow{"k2", "u1", "PK2", "phone", false, "X2", 200, "u1", "proxy"}));
  EXPECT_TRUE(run([](Conn& c) { return list_user_keys(c, "u2"); }).empty());
  EXPECT_TRUE(run([](Conn& c) { return list_user_keys(c, "ghost"); }).empty());

  // Same text again, for this account or another, or the same id: one conflict message.
  for (auto [id, user, pk] : {std::tuple{"k3", "u1", "PK1"}, {"k3", "u2", "PK1"}, {"k1", "u2", "PK9"}})
    expect_error(ServerError::Kind::Conflict, "public key already registered",
                 [&](Conn& c) { add_user_key(c, id, user, pk, {}, {}, {}, {}); });
  // A key for an account that does not exist is no conflict.
  expect_error(ServerError::Kind::Database, {}, [](Conn& c) { add_user_key(c, "k5", "ghost", "PK5", {}, {}, {}, {}); });
  // After the three conflicts and the failed insert for ghost, only the two original keys remain.
  EXPECT_EQ(run([](Conn& c) { return c.scalar<std::int64_t>("SELECT COUNT(*) FROM user_keys"); }), 2);

  // Revocation needs both the key id and its owner. k1 under u2, or an unknown id, is reported as
  // not found.
  expect_error(ServerError::Kind::NotFound, "key not found", [](Conn& c) { revoke_user_key(c, "k1", "u2"); });
  expect_error(ServerError::Kind::NotFound, "key not found", [](Conn& c) { revoke_user_key(c, "nope", "u1"); });
  run([](Conn& c) {
    revoke_user_key(c, "k1", "u1");
    revoke_user_key(c, "k1", "u1");  // already revoked: still a match
    set_user_revoked(c, "u1", true);
  });

  // The lookup still finds a revoked key of a revoked account and returns both the account row and
  // the key row. Matching on the key text is case-exact, so "pk1" finds nothing.
  auto found = run([](Conn& c) { return find_user_by_key(c, "PK1"); });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user(), (UserRow{"u1", "ann", "a@x", {}, true, {}, "", {}}));
  EXPECT_EQ(found->key(), (UserKeyRow{"k1", "u1", "PK1", {}, true, {}, 100, {}, "register"}));
  EXPECT_FALSE(run([](Conn& c) { return find_user_by_key(c, "pk1"); }));
}

// ---- device sessions ----

TEST_P(Accounts, ActiveSessionLookupAndRevokeAll) {
  // A session is active only if it is not revoked and expires strictly after now. edge expires
  // exactly at now and is not returned.
  const std::int64_t now = 50'000;
  run([&](Conn& c) {
    add_user(c, "u1", "ann");
    add_user(c, "u2", "bob");
    add_user_key(c, "k1", "u1", "PK1", {}, {}, {}, {});
    add_user_key(c, "k2", "u2", "PK2", {}, {}, {}, {});
    // Inserts sessions directly. The stored token is "sha256:" followed by the id, issued and
    // created ten seconds before now, with no device name.
    auto session = [&](const char* id, const char* user, const char* key, std::int64_t expires, bool revoked) {
      c.execute(
          "INSERT INTO device_sessions (id, user_id, key_id, session_token, device_name, issued_at, expires_at, "
          "revoked, created_at) VALUES ($1, $2, $3, $4, NULL, $5, $6, $7, $5)",
          {id, user, key, std::string("sha256:") + id, now - 10, expires, revoked});
    };
    session("a", "u1", "k1", now + 1, false);
    session("b", "u1", "k1", now + 100, false);
    session("edge", "u1", "k1", now, false);
    session("gone", "u1", "k1", now + 100, true);
    session("other", "u2", "k2", now + 100, false);
  });
  // Lookup goes by the stored token text, so the bare id "a" finds nothing. Reading a session
  // leaves its last_used_at null.
  auto a = run([&](Conn& c) { return get_active_device_session(c, "sha256:a", now); });
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (DeviceSessionRow{"a", "u1", "k1", "sha256:a", {}, now - 10, now + 1, {}, false}));
  EXPECT_FALSE(run([&](Conn& c) { return get_active_device_session(c, "sha256:edge", now); }));
  EXPECT_FALSE(run([&](Conn& c) { return get_active_device_session(c, "sha256:gone", now); }));
  EXPECT_FALSE(run([&](Conn& c) { return get_active_device_session(c, "a", now); }));
  EXPECT_TRUE(run([](Conn& c) { return c.query_one("SELECT last_used_at FROM device_sessions WHERE id = 'a'").is_null("last_used_at"); }));

  // u1 has three unrevoked sessions, a, b and the expired edge, so three are revoked. gone was
  // already revoked and is not counted, and a second call finds none.
  EXPECT_EQ(run([](Conn& c) { return revoke_all_device_sessions(c, "u1"); }), 3u);
  EXPECT_EQ(run([](Conn& c) { return revoke_all_device_sessions(c, "u1"); }), 0u);
  EXPECT_EQ(run([](Conn& c) { return revoke_all_device_sessions(c, "nobody"); }), 0u);
  // The four revoked rows are a, b, edge and gone. bob's session stays active, as the last check
  // shows.
  EXPECT_EQ(run([](Conn& c) {
              return c.scalar<std::int64_t>("SELECT COUNT(*) FROM device_sessions WHERE revoked = $1", {true});
            }),
            4);
  EXPECT_TRUE(run([&](Conn& c) { return get_active_device_session(c, "sha256:other", now); }));
}

// Registers the account tests for each storage backend.
INSTANTIATE_STORAGE_TEST(Accounts);

}  // namespace
}  // namespace tandemquill::db
