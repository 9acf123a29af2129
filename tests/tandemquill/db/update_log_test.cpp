// The document update log on every backend.
#include <gtest/gtest.h>

#include <set>

#include "doc_fixture.hpp"
#include "storage_fixture.hpp"
#include "tandemquill/db/updates.hpp"

namespace tandemquill::db {
namespace {

using test::add_doc;
using test::bytes;
using UpdateLog = StorageTest;

// Reads the raw seq column in order, so tests can see the gaps and compacted numbers that
// load_updates does not expose.
std::vector<std::int64_t> seqs(StorageTest& t, std::string_view doc) {
  return t.run([&](Conn& c) {
    std::vector<std::int64_t> out;
    for (auto& r : c.query("SELECT seq FROM doc_updates WHERE doc_id = $1 ORDER BY seq", {doc}))
      out.push_back(r.get<std::int64_t>("seq"));
    return out;
  });
}

TEST_P(UpdateLog, AppendsNumberFromZeroAndLoadInOrder) {
  run([](Conn& c) { add_doc(c, "d1"); });
  EXPECT_TRUE(run([](Conn& c) { return load_updates(c, "d1"); }).empty());
  // Each append returns the seq it was given, starting at 0 for a new document.
  EXPECT_EQ(run([](Conn& c) { return append_update(c, "d1", bytes("a")); }), 0);
  // An empty update is a zero-length value, not NULL.
  EXPECT_EQ(run([](Conn& c) { return append_update(c, "d1", Bytes{}); }), 1);
  EXPECT_EQ(run([](Conn& c) { return append_update(c, "d1", bytes("c")); }), 2);
  EXPECT_EQ(run([](Conn& c) { return load_updates(c, "d1"); }), (std::vector<Bytes>{bytes("a"), {}, bytes("c")}));
  // No row stores NULL data, not even the empty update.
  EXPECT_EQ(run([](Conn& c) { return c.scalar<std::int64_t>("SELECT COUNT(*) FROM doc_updates WHERE data IS NULL"); }), 0);
}

TEST_P(UpdateLog, LoadSinceKeepsRowsAtOrAfterTheTime) {
  run([](Conn& c) {
    add_doc(c, "d1");
    append_update(c, "d1", bytes("old"), 100);
    append_update(c, "d1", bytes("edge"), 200);
    append_update(c, "d1", bytes("new"), 300);
  });
  // The bound is inclusive: the row at 200 is kept when loading since 200, and 301 is past every
  // row.
  EXPECT_EQ(run([](Conn& c) { return load_updates_since(c, "d1", 200); }),
            (std::vector<Bytes>{bytes("edge"), bytes("new")}));
  EXPECT_TRUE(run([](Conn& c) { return load_updates_since(c, "d1", 301); }).empty());
}

TEST_P(UpdateLog, CompactionReplacesAllOrUpToTheBound) {
  struct Case {
    std::optional<std::int64_t> bound;
    std::vector<std::int64_t> left;
    std::vector<Bytes> loaded;
    std::int64_t next;
  };
  // With no bound, all six updates (seq 0–5) collapse into one merged row at seq 0, and the next
  // append gets 1. With bound 3, seq 0–3 become the merged row at 0, 4 and 5 stay after it, and
  // the next append gets 6.
  const std::vector<Case> cases = {
      {std::nullopt, {0}, {bytes("m")}, 1},
      {3, {0, 4, 5}, {bytes("m"), bytes("4"), bytes("5")}, 6},
  };
  int n = 0;
  for (const Case& k : cases) {
    // Each case gets its own document so the two logs never mix.
    std::string doc = "doc" + std::to_string(n++);
    run([&](Conn& c) {
      add_doc(c, doc);
      for (int i = 0; i < 6; ++i) append_update(c, doc, bytes(std::to_string(i)));
      replace_updates(c, doc, bytes("m"), k.bound);
    });
    EXPECT_EQ(seqs(*this, doc), k.left);
    EXPECT_EQ(run([&](Conn& c) { return load_updates(c, doc); }), k.loaded);
    EXPECT_EQ(run([&](Conn& c) { return append_update(c, doc, bytes("x")); }), k.next);
  }
}

TEST_P(UpdateLog, NumberingContinuesAboveRetentionGaps) {
  run([](Conn& c) {
    add_doc(c, "d1");
    for (int i = 0; i < 5; ++i) append_update(c, "d1", bytes("u"));
    c.execute("DELETE FROM doc_updates WHERE doc_id = 'd1' AND seq <= 2");
  });
  // Seqs 0–2 are gone, leaving 3 and 4; the next append is 5, one above the largest remaining seq,
  // not the row count.
  EXPECT_EQ(run([](Conn& c) { return append_update(c, "d1", bytes("u")); }), 5);
}

TEST_P(UpdateLog, UnknownDocumentFailsAndStoresNothing) {
  expect_error(ServerError::Kind::Database, std::nullopt,
               [](Conn& c) { return append_update(c, "missing", bytes("a")); });
  expect_error(ServerError::Kind::Database, std::nullopt,
               [](Conn& c) { replace_updates(c, "missing", bytes("a")); });
  // Both failed writes leave the table empty.
  EXPECT_EQ(run([](Conn& c) { return c.scalar<std::int64_t>("SELECT COUNT(*) FROM doc_updates"); }), 0);
}

TEST_P(UpdateLog, FailedCompactionLeavesTheLogAsItWas) {
  run([](Conn& c) {
    add_doc(c, "d1");
    append_update(c, "d1", bytes("a"));
    append_update(c, "d1", bytes("b"));
    // Refuse the merged row, so the delete before it must be undone.
    if (c.is_postgres())
      c.execute_script(
          "CREATE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$; "
          "CREATE TRIGGER refuse_merged BEFORE INSERT ON doc_updates FOR EACH ROW WHEN (NEW.seq = 0) "
          "EXECUTE FUNCTION refuse_row()");
    else
      c.execute_script(
          "CREATE TRIGGER refuse_merged BEFORE INSERT ON doc_updates WHEN NEW.seq = 0 "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  expect_error(ServerError::Kind::Database, std::nullopt, [](Conn& c) { replace_updates(c, "d1", bytes("m")); });
  expect_error(ServerError::Kind::Database, std::nullopt, [](Conn& c) { replace_updates(c, "d1", bytes("m"), 0); });
  // Both compactions failed after their deletes, yet a and b are still in the log.
  EXPECT_EQ(run([](Conn& c) { return load_updates(c, "d1"); }), (std::vector<Bytes>{bytes("a"), bytes("b")}));
}

TEST_P(UpdateLog, ConcurrentAppendsGetDistinctNumbers) {
  run([](Conn& c) { add_doc(c, "d1"); });
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::vector<std::int64_t>> got(kThreads);
  parallel(kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) got[t].push_back(run([&](Conn& c) { return append_update(c, "d1", bytes("u")); }));
  });
  std::set<std::int64_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // 6 threads × 15 appends give 90 seqs, all distinct, with a largest of 89 and 90 rows, so no
  // number is reused or skipped under contention.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.rbegin(), kThreads * kEach - 1);
  EXPECT_EQ(seqs(*this, "d1").size(), std::size_t{kThreads * kEach});
}

INSTANTIATE_STORAGE_TEST(UpdateLog);

}  // namespace
}  // namespace tandemquill::db
