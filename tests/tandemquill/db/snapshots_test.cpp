// Snapshots over content-addressed blobs, the snapshot list and snapshot files on every backend.
#include <gtest/gtest.h>

#include "doc_fixture.hpp"
#include "storage_fixture.hpp"
#include "tandemquill/db/snapshots.hpp"
#include "tandemquill/db/updates.hpp"
#include "tandemquill/db/users.hpp"

namespace tandemquill::db {
namespace {

using test::add_doc;
using test::bytes;
using Snapshots = StorageTest;

// Runs one scalar query through the database thread; the tests use it to count blob rows.
std::int64_t count(StorageTest& t, std::string_view sql) {
  return t.run([&](Conn& c) { return c.scalar<std::int64_t>(sql); });
}

TEST_P(Snapshots, IdenticalStatesShareOneBlob) {
  // "state-bytes" is 11 bytes, which is the size_bytes every row below expects.
  const Bytes state = bytes("state-bytes");
  run([&](Conn& c) {
    add_doc(c, "d1");
    add_doc(c, "d2");
    // These are three snapshots of the same bytes across two documents and three writers, so the
    // blob table must still hold only one row.
    store_snapshot_and_clear_updates(c, "d1", 1, state, "auto", 50);
    insert_snapshot(c, "d1", 2, state, "manual", "mine", "u1", 60);
    insert_snapshot(c, "d2", 1, state, "fork", "forked", std::nullopt, 70);
  });
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM snapshot_blobs"), 1);
  auto rows = run([](Conn& c) { return c.query("SELECT data, size_bytes, data_hash FROM doc_snapshots ORDER BY id"); });
  ASSERT_EQ(rows.size(), 3u);
  auto digest = snapshot_content_hash(state);
  // Each snapshot row keeps an empty data column, the state's length and the digest that names the
  // shared blob.
  for (auto& r : rows) {
    EXPECT_TRUE(r.get<Bytes>("data").empty());
    EXPECT_EQ(r.get<std::int64_t>("size_bytes"), static_cast<std::int64_t>(state.size()));
    EXPECT_EQ(r.get<Bytes>("data_hash"), Bytes(digest.begin(), digest.end()));
  }
  // get_snapshot rebuilds the full row with data taken from the blob; the last argument of the
  // store and insert calls comes back as created_at.
  EXPECT_EQ(run([](Conn& c) { return get_snapshot(c, "d1", 1); }),
            (SnapshotRow{"d1", 1, state, 11, "auto", std::nullopt, std::nullopt, 50}));
  EXPECT_EQ(run([](Conn& c) { return get_snapshot(c, "d1", 2); }),
            (SnapshotRow{"d1", 2, state, 11, "manual", "mine", "u1", 60}));
  EXPECT_EQ(run([](Conn& c) { return get_snapshot(c, "d2", 1); })->data, state);
  // The latest snapshot is the highest version, 2 here.
  EXPECT_EQ(run([](Conn& c) { return latest_snapshot(c, "d1"); })->version, 2);
  // A missing version or document yields an empty optional, not an error.
  EXPECT_FALSE(run([](Conn& c) { return get_snapshot(c, "d1", 3); }));
  EXPECT_FALSE(run([](Conn& c) { return latest_snapshot(c, "d3"); }));
}

TEST_P(Snapshots, LegacyInlineRowsReadTheirOwnBytes) {
  run([](Conn& c) {
    add_doc(c, "d1");
    // This row carries its bytes inline with no data_hash, and both readers return those inline
    // bytes.
    c.execute(
        "INSERT INTO doc_snapshots (doc_id, version, data, size_bytes, trigger, created_at) "
        "VALUES ('d1', 4, $1, 6, 'auto', 9)",
        {bytes("inline")});
  });
  EXPECT_EQ(run([](Conn& c) { return get_snapshot(c, "d1", 4); })->data, bytes("inline"));
  EXPECT_EQ(run([](Conn& c) { return latest_snapshot(c, "d1"); })->data, bytes("inline"));
}

TEST_P(Snapshots, EmptyStateIsStoredWithTheEmptyDigest) {
  run([](Conn& c) {
    add_doc(c, "d1");
    store_snapshot_and_clear_updates(c, "d1", 1, Bytes{}, "auto");
  });
  auto snap = run([](Conn& c) { return latest_snapshot(c, "d1"); });
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->data.empty());
  EXPECT_EQ(snap->size_bytes, 0);
  // SHA-256 of nothing starts e3 b0 c4 42.
  auto blobs = run([](Conn& c) { return c.query("SELECT content_hash, size_bytes, data FROM snapshot_blobs"); });
  ASSERT_EQ(blobs.size(), 1u);
  const Row& blob = blobs[0];
  auto hash = blob.get<Bytes>("content_hash");
  ASSERT_EQ(hash.size(), 32u);
  // Only the first four digest bytes are compared, which is enough to show the empty state is
  // hashed rather than skipped.
  EXPECT_EQ((Bytes{hash[0], hash[1], hash[2], hash[3]}), (Bytes{0xe3, 0xb0, 0xc4, 0x42}));
  // The blob's data is a zero-length value.
  EXPECT_TRUE(blob.get<Bytes>("data").empty());
}

TEST_P(Snapshots, StoringClearsTheLogAndInsertingKeepsIt) {
  run([](Conn& c) {
    add_doc(c, "d1");
    for (int i = 0; i < 3; ++i) append_update(c, "d1", bytes("u"));
    insert_snapshot(c, "d1", 1, bytes("s1"), "manual", std::nullopt, std::nullopt);
  });
  // insert_snapshot left all three logged updates in place.
  EXPECT_EQ(run([](Conn& c) { return load_updates(c, "d1"); }).size(), 3u);
  run([](Conn& c) { store_snapshot_and_clear_updates(c, "d1", 2, bytes("s2"), "unload"); });
  EXPECT_TRUE(run([](Conn& c) { return load_updates(c, "d1"); }).empty());
  // store_snapshot_and_clear_updates emptied the log, so the next append is numbered 0 again.
  EXPECT_EQ(run([](Conn& c) { return append_update(c, "d1", bytes("u")); }), 0);
}

TEST_P(Snapshots, TakenVersionFailsAndChangesNothing) {
  run([](Conn& c) {
    add_doc(c, "d1");
    store_snapshot_and_clear_updates(c, "d1", 1, bytes("s1"), "auto");
    append_update(c, "d1", bytes("u"));
  });
  // Reusing a taken version fails through both entry points, and so does storing for a document
  // that does not exist.
  expect_error(ServerError::Kind::Database, std::nullopt,
               [](Conn& c) { return store_snapshot_and_clear_updates(c, "d1", 1, bytes("other"), "auto"); });
  expect_error(ServerError::Kind::Database, std::nullopt, [](Conn& c) {
    return insert_snapshot(c, "d1", 1, bytes("other"), "manual", std::nullopt, std::nullopt);
  });
  expect_error(ServerError::Kind::Database, std::nullopt,
               [](Conn& c) { return store_snapshot_and_clear_updates(c, "missing", 1, bytes("x"), "auto"); });
  // The failed stores left no blob for "other" or "x" and did not clear the log, so each one
  // rolled back as a whole.
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM snapshot_blobs"), 1);
  EXPECT_EQ(run([](Conn& c) { return load_updates(c, "d1"); }), std::vector<Bytes>{bytes("u")});
}

TEST_P(Snapshots, NextVersionIsOneAboveTheLargest) {
  run([](Conn& c) { add_doc(c, "d1"); });
  EXPECT_EQ(run([](Conn& c) { return next_snapshot_version(c, "d1"); }), 1);
  run([](Conn& c) {
    for (std::int64_t v : {1, 2, 5}) insert_snapshot(c, "d1", v, bytes("s"), "manual", std::nullopt, std::nullopt);
  });
  // Versions 1, 2 and 5 give 6: the next version is the maximum plus one, and gaps are not filled.
  EXPECT_EQ(run([](Conn& c) { return next_snapshot_version(c, "d1"); }), 6);
}

TEST_P(Snapshots, ListCarriesFileCountsAndDeltasAcrossPages) {
  run([](Conn& c) {
    add_doc(c, "d1");
    create_user(c, "u1", "ann", {}, {}, {}, {});
    c.execute(
        "INSERT INTO uploads (id, doc_id, owner_id, filename, path, created_at) VALUES ('up1', 'd1', 'u1', 'a', 'p', 1)");
    insert_snapshot(c, "d1", 1, Bytes(10, 1), "auto", std::nullopt, std::nullopt, 1);
    auto id2 = insert_snapshot(c, "d1", 2, Bytes(25, 2), "manual", "big", "u1", 2);
    insert_snapshot(c, "d1", 3, Bytes(5, 3), "auto", std::nullopt, std::nullopt, 3);
    std::vector<SnapshotFileRef> refs{{"up1", std::nullopt}};
    record_snapshot_files(c, id2, refs);
  });
  // Rows come newest first. delta_bytes is the size minus the next lower version's size: v3 is 5 −
  // 25 = −20, v2 is 25 − 10 = 15, and v1 has no lower version, so its delta is empty. Only v2,
  // which was given up1, has a file_count of 1.
  auto all = run([](Conn& c) { return list_snapshots(c, "d1", 10); });
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (SnapshotSummaryRow{3, 5, "auto", std::nullopt, std::nullopt, 3, 0, -20}));
  EXPECT_EQ(all[1], (SnapshotSummaryRow{2, 25, "manual", "big", "u1", 2, 1, 15}));
  EXPECT_EQ(all[2].delta_bytes, std::nullopt);
  // A page below the newest still measures against the next lower version.
  auto page = run([](Conn& c) { return list_snapshots(c, "d1", 1, 1); });
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].version, 2);
  EXPECT_EQ(page[0].delta_bytes, 15);
  // A negative limit returns nothing, while a negative offset acts as zero, so the page starts at
  // v3.
  EXPECT_TRUE(run([](Conn& c) { return list_snapshots(c, "d1", -1); }).empty());
  EXPECT_EQ(run([](Conn& c) { return list_snapshots(c, "d1", 1, -5); }).at(0).version, 3);
  // Statements without the two computed columns decode too.
  auto plain = run([](Conn& c) {
    // When a statement lacks the two computed columns, the decoder defaults file_count to 0 and
    // delta_bytes to empty.
    return SnapshotSummaryRow::decode(c.query_one(
        "SELECT version, size_bytes, trigger, label, created_by, created_at FROM doc_snapshots WHERE version = 2"));
  });
  EXPECT_EQ(plain.file_count, 0);
  EXPECT_EQ(plain.delta_bytes, std::nullopt);
}

TEST_P(Snapshots, RecordFilesSkipsUnknownAndRepeatedUploads) {
  auto snap = run([](Conn& c) {
    add_doc(c, "d1");
    add_doc(c, "d2");
    create_user(c, "u1", "ann", {}, {}, {}, {});
    c.execute(
        "INSERT INTO uploads (id, doc_id, owner_id, filename, path, created_at) VALUES "
        "('up1', 'd1', 'u1', 'a', 'p', 1), ('up2', 'd2', 'u1', 'b', 'q', 1)");
    return insert_snapshot(c, "d1", 1, bytes("s"), "manual", std::nullopt, std::nullopt);
  });
  // An empty reference list records nothing and returns 0.
  EXPECT_EQ(run([&](Conn& c) { return record_snapshot_files(c, snap, {}); }), 0u);
  // Of the four references, nope names no upload and the second up1 repeats one already taken, so
  // only two rows are recorded.
  std::vector<SnapshotFileRef> refs{{"nope", std::nullopt}, {"up1", std::nullopt}, {"up1", "d1"}, {"up2", "d9"}};
  EXPECT_EQ(run([&](Conn& c) { return record_snapshot_files(c, snap, refs); }), 2u);
  auto rows = run([](Conn& c) { return c.query("SELECT doc_id, upload_id FROM snapshot_files ORDER BY upload_id"); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get<std::string>("doc_id"), "d1");  // the upload's own document
  EXPECT_EQ(rows[1].get<std::string>("doc_id"), "d9");  // the reference's document wins
  std::vector<SnapshotFileRef> bad{{"up1", std::nullopt}};
  // A snapshot id with no row fails as a database error.
  expect_error(ServerError::Kind::Database, std::nullopt, [&](Conn& c) { return record_snapshot_files(c, 9999, bad); });
}

TEST_P(Snapshots, SweepRemovesOnlyUnnamedBlobs) {
  run([](Conn& c) {
    add_doc(c, "d1");
    insert_snapshot(c, "d1", 1, bytes("kept"), "manual", std::nullopt, std::nullopt);
    insert_snapshot(c, "d1", 2, bytes("gone"), "manual", std::nullopt, std::nullopt);
    // Deleting version 2's row leaves its blob referenced by nothing.
    c.execute("DELETE FROM doc_snapshots WHERE version = 2");
  });
  // The sweep removes only that blob, v1 still reads its bytes, and a second sweep finds nothing
  // to remove.
  EXPECT_EQ(run([](Conn& c) { return sweep_snapshot_blobs(c); }), 1);
  EXPECT_EQ(run([](Conn& c) { return get_snapshot(c, "d1", 1); })->data, bytes("kept"));
  EXPECT_EQ(run([](Conn& c) { return sweep_snapshot_blobs(c); }), 0);
}

INSTANTIATE_STORAGE_TEST(Snapshots);

}  // namespace
}  // namespace tandemquill::db
