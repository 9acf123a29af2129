// Uploads, file blob reference counts and the retention dry-run counts on every backend.
#include <gtest/gtest.h>

#include "storage_fixture.hpp"
#include "tandemquill/db/retention.hpp"
#include "tandemquill/db/uploads.hpp"
#include "tandemquill/db/users.hpp"

namespace tandemquill::db {
namespace {

using Uploads = StorageTest;

// This is the root document id used as every upload's doc_id here, passed to the statements as a
// parameter.
constexpr std::string_view kRoot = "00000000-0000-0000-0000-000000000000";

// Returns empty once the file_blobs row is gone, which is how the tests see a blob deleted.
std::optional<std::int64_t> ref_count(StorageTest& t, std::string_view hash) {
  return t.run([&](Conn& c) -> std::optional<std::int64_t> {
    auto r = c.query_opt("SELECT ref_count FROM file_blobs WHERE content_hash = $1", {hash});
    if (!r) return std::nullopt;
    return r->get<std::int64_t>("ref_count");
  });
}

TEST_P(Uploads, LookupsOfUploadRows) {
  run([](Conn& c) {
    create_user(c, "u1", "ann", {}, {}, {}, {});
    c.execute(
        "INSERT INTO uploads (id, doc_id, owner_id, filename, mime_type, size, path, content_hash, created_at) "
        "VALUES ('up1', $1, 'u1', 'a.png', 'image/png', 12, 'ab/cd', 'h1', 5), "
        "('up2', $1, 'u1', 'b.bin', NULL, NULL, 'ef/gh', NULL, 6)",
        {kRoot});
  });
  EXPECT_EQ(run([](Conn& c) { return get_upload(c, "up1"); }),
            (UploadRow{"up1", std::string(kRoot), "u1", "a.png", "image/png", 12, "ab/cd"}));
  // up2 has NULL mime, size and content_hash. A NULL size decodes to an empty optional, and a NULL
  // hash reads the same as an unknown upload.
  EXPECT_EQ(run([](Conn& c) { return get_upload(c, "up2"); })->size, std::nullopt);
  EXPECT_FALSE(run([](Conn& c) { return get_upload(c, "none"); }));
  EXPECT_EQ(run([](Conn& c) { return get_upload_content_hash(c, "up1"); }), "h1");
  EXPECT_EQ(run([](Conn& c) { return get_upload_content_hash(c, "up2"); }), std::nullopt);
  EXPECT_EQ(run([](Conn& c) { return get_upload_content_hash(c, "none"); }), std::nullopt);

  // The listing rows of the other subsystems decode from their statements.
  auto doc_rows = run([](Conn& c) {
    std::vector<DocUploadRow> out;
    for (auto& r : c.query("SELECT id, filename, mime_type, size, width, height FROM uploads WHERE doc_id = $1 "
                           "ORDER BY created_at ASC",
                           {kRoot}))
      out.push_back(DocUploadRow::decode(r));
    return out;
  });
  ASSERT_EQ(doc_rows.size(), 2u);
  // width and height are NULL in these rows and decode as empty optionals.
  EXPECT_EQ(doc_rows[0], (DocUploadRow{"up1", "a.png", "image/png", 12, std::nullopt, std::nullopt}));
  auto admin = run([](Conn& c) {
    return AdminUploadRow::decode(c.query_one(
        "SELECT u.id, u.doc_id, d.label AS doc_label, u.filename, u.mime_type, u.size, u.content_hash, fb.ref_count, "
        "u.owner_id, u.created_at FROM uploads u LEFT JOIN documents d ON d.id = u.doc_id "
        "LEFT JOIN file_blobs fb ON fb.content_hash = u.content_hash WHERE u.id = 'up1'"));
  });
  // This test inserts no file_blobs row with hash h1, so the joined ref_count is empty.
  EXPECT_EQ(admin, (AdminUploadRow{"up1", std::string(kRoot), std::nullopt, "a.png", "image/png", 12, "h1",
                                   std::nullopt, "u1", 5}));
}

TEST_P(Uploads, BlobReferencesCountUpAndDown) {
  // The first reference creates the blob and returns true; the second only raises the count and
  // returns false.
  EXPECT_TRUE(run([](Conn& c) { return add_blob_ref(c, "h", 10, "p1"); }));
  EXPECT_FALSE(run([](Conn& c) { return add_blob_ref(c, "h", 99, "p2"); }));
  EXPECT_EQ(ref_count(*this, "h"), 2);
  // The second call's size 99 and path p2 are ignored, and the first writer's values stay.
  auto kept = run([](Conn& c) { return c.query("SELECT size, path FROM file_blobs WHERE content_hash = 'h'"); });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].get<std::int64_t>("size"), 10);
  EXPECT_EQ(kept[0].get<std::string>("path"), "p1");

  // Each release returns the stored path and whether the row was deleted. The row goes when the
  // count reaches zero, and releasing a hash with no row returns empty.
  EXPECT_EQ(run([](Conn& c) { return release_blob_ref(c, "h"); }), (BlobRelease{"p1", false}));
  EXPECT_EQ(ref_count(*this, "h"), 1);
  EXPECT_EQ(run([](Conn& c) { return release_blob_ref(c, "h"); }), (BlobRelease{"p1", true}));
  EXPECT_EQ(ref_count(*this, "h"), std::nullopt);
  EXPECT_EQ(run([](Conn& c) { return release_blob_ref(c, "h"); }), std::nullopt);

  // An empty file is a blob like any other.
  EXPECT_TRUE(run([](Conn& c) { return add_blob_ref(c, "empty", 0, "p0"); }));
}

TEST_P(Uploads, ReleaseOfAnOrphanDeletesIt) {
  run([](Conn& c) {
    // These rows already sit at zero or below, so the next release deletes them and reports them
    // removed.
    c.execute("INSERT INTO file_blobs (content_hash, ref_count, size, path) VALUES ('z', 0, 1, 'pz'), ('n', -3, 1, 'pn')");
  });
  EXPECT_EQ(run([](Conn& c) { return release_blob_ref(c, "z"); }), (BlobRelease{"pz", true}));
  EXPECT_EQ(run([](Conn& c) { return release_blob_ref(c, "n"); }), (BlobRelease{"pn", true}));
  EXPECT_EQ(run([](Conn& c) { return c.scalar<std::int64_t>("SELECT COUNT(*) FROM file_blobs"); }), 0);
}

TEST_P(Uploads, ReleaseInsideTheCallersTransactionRollsBackWithIt) {
  run([](Conn& c) { add_blob_ref(c, "h", 1, "p"); });
  EXPECT_THROW(run([](Conn& c) {
                 auto tx = c.transaction();
                 // Inside the caller's transaction the release already reports removal. The
                 // failing insert then throws before commit, so the decrement and delete roll back
                 // and the count stays 1.
                 EXPECT_EQ(release_blob_ref_in_tx(tx, "h"), (BlobRelease{"p", true}));
                 c.execute("INSERT INTO no_such_table VALUES (1)");
                 tx.commit();
               }),
               ServerError);
  EXPECT_EQ(ref_count(*this, "h"), 1);
}

TEST_P(Uploads, ConcurrentReferencesAreAllCounted) {
  // All eight concurrent adds must be counted. The eight releases then bring the count to zero,
  // and exactly one caller is told the row was removed.
  parallel(8, [&](int) { run([](Conn& c) { add_blob_ref(c, "h", 1, "p"); }); });
  EXPECT_EQ(ref_count(*this, "h"), 8);
  std::atomic<int> removed{0};
  parallel(8, [&](int) {
    if (run([](Conn& c) { return release_blob_ref(c, "h"); })->removed) ++removed;
  });
  EXPECT_EQ(removed.load(), 1);
  EXPECT_EQ(ref_count(*this, "h"), std::nullopt);
}

// ---- retention counts ----

using Retention = StorageTest;

TEST_P(Retention, TokenCounts) {
  run([](Conn& c) {
    create_user(c, "u1", "ann", {}, {}, {}, {});
    c.execute("INSERT INTO revoked_tokens (jti, user_id, revoked_at, expires_at) VALUES ('a', 'u1', 0, 10), "
              "('b', 'u1', 0, 20), ('c', 'u1', 0, 30)");
    // The email verification table has an extra email column, so its rows get that column and a
    // value for it.
    for (auto table : {"email_verification_tokens", "password_reset_tokens"}) {
      std::string extra = std::string(table) == "email_verification_tokens" ? ", email" : "";
      std::string extra_v = extra.empty() ? "" : ", 'e'";
      c.execute_script(std::string("INSERT INTO ") + table + " (token, user_id, created_at, expires_at, used_at" + extra +
                       ") VALUES ('used', 'u1', 0, 100, 50" + extra_v + "), ('old', 'u1', 0, 10, NULL" + extra_v +
                       "), ('live', 'u1', 0, 1000, NULL" + extra_v + ")");
    }
  });
  // Only expires_at strictly below the cutoff counts: 20 gives 1 (the token at 10), and 31 gives
  // all three.
  EXPECT_EQ(run([](Conn& c) { return count_expired_revoked_tokens(c, 20); }), 1);
  EXPECT_EQ(run([](Conn& c) { return count_expired_revoked_tokens(c, 31); }), 3);
  for (auto count : {&count_prunable_email_verification_tokens, &count_prunable_password_reset_tokens}) {
    // At 500, each flag alone adds one of the two tokens that are no longer usable (used, or
    // expired at 10). live expires at 1000, so it counts only with both flags at 5000.
    EXPECT_EQ(run([&](Conn& c) { return count(c, 500, false, false); }), 0);
    EXPECT_EQ(run([&](Conn& c) { return count(c, 500, true, false); }), 1);
    EXPECT_EQ(run([&](Conn& c) { return count(c, 500, false, true); }), 1);
    EXPECT_EQ(run([&](Conn& c) { return count(c, 5000, true, true); }), 3);
  }
}

TEST_P(Retention, AuditLogExemptions) {
  run([](Conn& c) {
    auto row = [&](const char* id, std::int64_t ts, const char* event, std::optional<std::string_view> actor) {
      c.execute("INSERT INTO audit_log (id, ts, event_type, actor_user_id, outcome) VALUES ($1, $2, $3, $4, 'success')",
                {id, ts, event, actor});
    };
    row("1", 10, "auth.login", std::string_view("u1"));
    row("2", 10, "auth.logout", std::string_view("u2"));
    row("3", 10, "admin.x", std::nullopt);
    row("4", 99, "auth.login", std::nullopt);
  });
  using S = std::vector<std::string>;
  // At cutoff 50 the three rows at ts 10 are prunable, and row 4 at 99 is not.
  EXPECT_EQ(run([](Conn& c) { return count_prunable_audit_log(c, 50, {}, {}); }), 3);
  // Exempting auth.login and admin.x leaves only row 2.
  EXPECT_EQ(run([](Conn& c) { return count_prunable_audit_log(c, 50, S{"auth.login", "admin.x"}, {}); }), 1);
  // Exempting actor u1 leaves rows 2 and 3; row 3 has no actor, so the exemption does not cover
  // it.
  EXPECT_EQ(run([](Conn& c) { return count_prunable_audit_log(c, 50, S{}, S{"u1"}); }), 2);
  // Both exemptions together leave only row 3.
  EXPECT_EQ(run([](Conn& c) { return count_prunable_audit_log(c, 50, S{"auth.logout"}, S{"u1"}); }), 1);
}

TEST_P(Retention, DeviceSessionsKeepTheNewestPerUser) {
  run([](Conn& c) {
    create_user(c, "u1", "ann", {}, {}, {}, {});
    create_user(c, "u2", "bob", {}, {}, {}, {});
    c.execute("INSERT INTO user_keys (id, user_id, public_key, created_at) VALUES ('k1', 'u1', 'p1', 0), ('k2', 'u2', 'p2', 0)");
    auto s = [&](const char* id, const char* user, std::int64_t created, std::int64_t expires, bool revoked) {
      c.execute("INSERT INTO device_sessions (id, user_id, key_id, session_token, issued_at, expires_at, revoked, "
                "created_at) VALUES ($1, $2, $3, $1, $4, $5, $6, $4)",
                {id, user, std::string(user) == "u1" ? "k1" : "k2", created, expires, revoked});
    };
    s("a", "u1", 1, 50, true);     // revoked, oldest
    s("b", "u1", 2, 100, false);   // expired at now
    s("c", "u1", 3, 5000, true);   // revoked, second newest
    s("d", "u1", 4, 10, false);    // expired, newest
    s("e", "u2", 1, 10, false);    // expired, the only one of u2
  });
  const std::int64_t now = 100;
  // With neither flag set, nothing is prunable.
  EXPECT_EQ(run([&](Conn& c) { return count_prunable_device_sessions(c, now, false, false, 2); }), 0);
  // Revoked alone counts a and c.
  EXPECT_EQ(run([&](Conn& c) { return count_prunable_device_sessions(c, now, true, false, 0); }), 2);
  // Expired alone counts a, b, d and e. b expires exactly at now and still counts.
  EXPECT_EQ(run([&](Conn& c) { return count_prunable_device_sessions(c, now, false, true, 0); }), 4);
  EXPECT_EQ(run([&](Conn& c) { return count_prunable_device_sessions(c, now, true, true, 0); }), 5);
  // Keeping the 2 newest per user protects d and c for u1 and e for u2, which leaves a and b.
  EXPECT_EQ(run([&](Conn& c) { return count_prunable_device_sessions(c, now, true, true, 2); }), 2);
  // With keep 2 and revoked only, c is protected, so only a counts.
  EXPECT_EQ(run([&](Conn& c) { return count_prunable_device_sessions(c, now, true, false, 2); }), 1);
}

TEST_P(Retention, InviteCounts) {
  run([](Conn& c) {
    create_user(c, "u1", "ann", {}, {}, {}, {});
    // exp is past expiry, used has used all three uses, rev is revoked and live is still valid.
    // unl and neg have use_count 9 but max_uses of 0 and -1, and no count below includes them.
    c.execute("INSERT INTO invites (code, max_uses, use_count, expires_at, revoked, created_at) VALUES "
              "('exp', 1, 0, 50, $1, 0), ('used', 3, 3, NULL, $1, 0), ('unl', 0, 9, NULL, $1, 0), "
              "('neg', -1, 9, NULL, $1, 0), ('rev', 1, 0, NULL, $2, 0), ('live', 1, 0, 500, $1, 0)",
              {false, true});
    c.execute("INSERT INTO device_invites (code, user_id, max_uses, use_count, expires_at, revoked, created_at) VALUES "
              "('dexp', 'u1', 1, 0, 50, $1, 0), ('dused', 'u1', 1, 1, NULL, $1, 0)",
              {false});
  });
  const std::int64_t now = 100;
  // The fourth flag alone counts nothing; it only adds device invites to the kinds chosen by the
  // first three.
  EXPECT_EQ(run([&](Conn& c) { return count_expired_invites(c, now, false, false, false, true); }), 0);
  // Each of the first three flags alone picks out one of exp, used and rev.
  EXPECT_EQ(run([&](Conn& c) { return count_expired_invites(c, now, true, false, false, false); }), 1);
  EXPECT_EQ(run([&](Conn& c) { return count_expired_invites(c, now, false, true, false, false); }), 1);
  EXPECT_EQ(run([&](Conn& c) { return count_expired_invites(c, now, false, false, true, false); }), 1);
  EXPECT_EQ(run([&](Conn& c) { return count_expired_invites(c, now, true, true, true, false); }), 3);
  // Adding the fourth flag brings in dexp and dused: 3 + 2 = 5.
  EXPECT_EQ(run([&](Conn& c) { return count_expired_invites(c, now, true, true, true, true); }), 5);
}

TEST_P(Retention, DocUpdatesNeedALaterSnapshotAndRespectKeepAndBatch) {
  run([](Conn& c) {
    c.execute("INSERT INTO documents (id, parent_id, created_at) VALUES ('d1', $1, 0), ('d2', $1, 0)", {kRoot});
    for (int seq = 1; seq <= 5; ++seq)
      c.execute("INSERT INTO doc_updates (doc_id, seq, data, created_at) VALUES ('d1', $1, $2, $3)",
                {seq, Bytes{1, 2}, std::int64_t{seq * 10}});
    c.execute("INSERT INTO doc_updates (doc_id, seq, data, created_at) VALUES ('d2', 1, $1, 10)", {Bytes{}});
    c.execute("INSERT INTO doc_snapshots (doc_id, version, data, size_bytes, created_at) VALUES ('d1', 1, $1, 0, 45)",
              {Bytes{}});
  });
  // d1's updates at 10..40 precede the snapshot at 45; d2 has no snapshot at all.
  EXPECT_EQ(run([](Conn& c) { return count_prunable_doc_updates(c, 0, 0, 0); }), 4);
  // Passing 10 as the first argument drops one of those four.
  EXPECT_EQ(run([](Conn& c) { return count_prunable_doc_updates(c, 10, 0, 0); }), 3);
  // Keeping the 2 newest updates of d1 protects seq 4 and 5, which leaves seq 1–3.
  EXPECT_EQ(run([](Conn& c) { return count_prunable_doc_updates(c, 0, 2, 0); }), 3);
  // A batch of 2 caps the count at 2.
  EXPECT_EQ(run([](Conn& c) { return count_prunable_doc_updates(c, 0, 0, 2); }), 2);
  // Keep 3 leaves seq 1 and 2, and a batch of 10 is above that.
  EXPECT_EQ(run([](Conn& c) { return count_prunable_doc_updates(c, 0, 3, 10); }), 2);
}

TEST_P(Retention, OrphanCounts) {
  run([](Conn& c) {
    // a and b, with ref_count 0 and -1, are orphans; c is still referenced.
    c.execute("INSERT INTO file_blobs (content_hash, ref_count, size, path) VALUES ('a', 0, 1, 'a'), "
              "('b', -1, 1, 'b'), ('c', 1, 1, 'c')");
    // The thumbnail for gone has no source blob, while the one for c does.
    c.execute("INSERT INTO thumbnails (source_hash, spec, content_hash, width, height, mime_type, size, created_at, "
              "accessed_at) VALUES ('c', 's', 'x', 1, 1, 'image/jpeg', 1, 0, 0), ('gone', 's', 'y', 1, 1, 'image/jpeg', 1, 0, 0)");
    // Blob {1} is named by the doc_snapshots row below and blob {2} is not, so one snapshot blob
    // is an orphan.
    c.execute("INSERT INTO snapshot_blobs (content_hash, size_bytes, data) VALUES ($1, 0, $3), ($2, 1, $4)",
              {Bytes{1}, Bytes{2}, Bytes{}, Bytes{7}});
    c.execute("INSERT INTO doc_snapshots (doc_id, version, data, size_bytes, created_at, data_hash) "
              "VALUES ($1, 1, $2, 0, 0, $3)",
              {kRoot, Bytes{}, Bytes{1}});
  });
  EXPECT_EQ(run([](Conn& c) { return count_orphan_file_blobs(c); }), 2);
  EXPECT_EQ(run([](Conn& c) { return count_orphan_thumbnails(c); }), 1);
  EXPECT_EQ(run([](Conn& c) { return count_orphan_snapshot_blobs(c); }), 1);
  // Empty blobs stay zero-length values, never NULL.
  EXPECT_EQ(run([](Conn& c) { return c.scalar<std::int64_t>("SELECT COUNT(*) FROM snapshot_blobs WHERE data IS NULL"); }), 0);
}

// Each suite runs once per storage backend.
INSTANTIATE_STORAGE_TEST(Uploads);
INSTANTIATE_STORAGE_TEST(Retention);

}  // namespace
}  // namespace tandemquill::db
