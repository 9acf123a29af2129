// The document-metadata index on every backend.
#include <gtest/gtest.h>

#include <algorithm>

#include "doc_fixture.hpp"
#include "storage_fixture.hpp"
#include "tandemquill/db/doc_meta.hpp"

namespace tandemquill::db {
namespace {

using test::add_doc;
using MetaIndex = StorageTest;

// Builds an index row where only the document id, parent and priority vary; every other field
// takes one fixed value. The tags are the JSON array ["a","b"], which the tests below read back as
// text and compare against the backend's printed form.
MetaIndexRow entry(std::string doc, std::string parent, std::optional<std::int64_t> priority = std::nullopt) {
  return {std::move(doc), std::move(parent), "task", "L", priority, "2026-01-02", std::nullopt,
          nlohmann::json::array({"a", "b"}), "open", "u1"};
}

// The subset of index columns the tests check. The defaulted equality lets a whole vector of rows
// be compared in one EXPECT_EQ.
struct IndexedRow {
  std::string doc_id, parent_id;
  std::optional<std::int64_t> priority;
  std::optional<std::string> tags;
  bool operator==(const IndexedRow&) const = default;
};

// Reads every index row, ordered by doc_id, so expected vectors do not depend on insertion order
// or on which parent a row was written under.
std::vector<IndexedRow> index_rows(StorageTest& t) {
  return t.run([](Conn& c) {
    std::vector<IndexedRow> out;
    // Tags as text on both backends (JSONB prints with a space after commas).
    auto sql = c.is_postgres() ? "SELECT doc_id, parent_id, priority, tags::text AS tags FROM doc_meta_index ORDER BY doc_id"
                               : "SELECT doc_id, parent_id, priority, tags FROM doc_meta_index ORDER BY doc_id";
    // Tags are read as optional text, so a NULL tags column appears as nullopt and an empty array
    // appears as the string "[]".
    for (auto& r : c.query(sql))
      out.push_back({r.get<std::string>("doc_id"), r.get<std::string>("parent_id"),
                     r.get<std::optional<std::int64_t>>("priority"), r.get<std::optional<std::string>>("tags")});
    return out;
  });
}

// The asserts pin the numbering: each index i in [from, to) gets "$" followed by i + 2, so (0, 3)
// gives $2..$4 and (5, 6) gives $7, leaving $1 free. An empty or reversed range gives no
// placeholders.
TEST(NumberedPlaceholders, StartAtTwo) {
  EXPECT_EQ(numbered_placeholders(0, 3), (std::vector<std::string>{"$2", "$3", "$4"}));
  EXPECT_EQ(numbered_placeholders(5, 6), (std::vector<std::string>{"$7"}));
  EXPECT_TRUE(numbered_placeholders(3, 3).empty());
  EXPECT_TRUE(numbered_placeholders(4, 2).empty());
}

// The second replacement of "p" drops c2, keeps c1, adds c4 and gives c3 priority 9, while the
// rows under "q" stay as they were. Tags that are nullopt stay NULL, and an empty array is stored
// as "[]".
TEST_P(MetaIndex, ReplacingChildrenLeavesExactlyTheGivenRows) {
  // Postgres prints JSONB with a space after each comma; SQLite keeps the text as written.
  const std::string tags = is_postgres() ? R"(["a", "b"])" : R"(["a","b"])";
  std::vector<MetaIndexRow> first{entry("c1", "p"), entry("c2", "p"), entry("c3", "p")};
  run([&](Conn& c) {
    replace_meta_index_children(c, "p", first);
    replace_meta_index_children(c, "q", std::vector<MetaIndexRow>{entry("q1", "q")});
  });
  std::vector<MetaIndexRow> second{entry("c3", "p", 9), entry("c1", "p"), entry("c4", "p")};
  second[2].tags = std::nullopt;
  second[1].tags = nlohmann::json::array();
  run([&](Conn& c) { replace_meta_index_children(c, "p", second); });
  const std::string empty = "[]";
  // Rows come back sorted by doc_id, not in the order of the vector passed to the replacement.
  EXPECT_EQ(index_rows(*this), (std::vector<IndexedRow>{{"c1", "p", std::nullopt, empty},
                                                        {"c3", "p", 9, tags},
                                                        {"c4", "p", std::nullopt, std::nullopt},
                                                        {"q1", "q", std::nullopt, tags}}));
  // A child that moved: the new parent's replacement takes it over.
  run([&](Conn& c) { replace_meta_index_children(c, "q", std::vector<MetaIndexRow>{entry("q1", "q"), entry("c4", "q")}); });
  // Replacing "p" with no rows clears c1 and c3. c4, which now names "q" as its parent, survives,
  // so the clear only reaches rows whose parent is "p".
  run([&](Conn& c) { replace_meta_index_children(c, "p", std::span<const MetaIndexRow>{}); });
  EXPECT_EQ(index_rows(*this), (std::vector<IndexedRow>{{"c4", "q", std::nullopt, tags}, {"q1", "q", std::nullopt, tags}}));
  // The counting helper must agree with the rows actually listed.
  EXPECT_EQ(run([](Conn& c) { return meta_index_row_count(c); }), 2);
}

// A replacement whose insert fails partway must leave the previous rows untouched: no delete and
// no partial insert may survive.
TEST_P(MetaIndex, OneReplacementIsAllOrNothing) {
  std::vector<MetaIndexRow> rows{entry("c1", "p"), entry("c2", "p")};
  run([&](Conn& c) { replace_meta_index_children(c, "p", rows); });
  if (is_postgres()) {
    // On Postgres all rows of one replacement share a single updated_at, because they are written
    // in one transaction with one now().
    auto ts = run([](Conn& c) { return c.query("SELECT DISTINCT updated_at::text AS t FROM doc_meta_index"); });
    EXPECT_EQ(ts.size(), 1u);  // one transaction, one now()
  }
  // A failing row (an invalid date on Postgres, a trigger elsewhere) keeps the old rows.
  std::vector<MetaIndexRow> bad{entry("c3", "p"), entry("c4", "p")};
  if (is_postgres()) {
    // Month 13, day 45 is not a valid date, so Postgres rejects the second row after the first row
    // of the batch has gone in.
    bad[1].date_end = "2026-13-45";
  } else {
    // SQLite accepts any date text, so a trigger aborts the insert of c4 instead. c3 is already
    // inserted by then and must be rolled back.
    run([](Conn& c) {
      c.execute_script(
          "CREATE TRIGGER refuse_c4 BEFORE INSERT ON doc_meta_index WHEN NEW.doc_id = 'c4' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
  }
  // Only the error kind is checked; nullopt leaves the message unchecked.
  expect_error(ServerError::Kind::Database, std::nullopt, [&](Conn& c) { replace_meta_index_children(c, "p", bad); });
  // c1 and c2 remain, and c3 from the failed batch is gone.
  auto left = index_rows(*this);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].doc_id, "c1");
  EXPECT_EQ(left[1].doc_id, "c2");
}

// Five rows are set up: mid under top, leaf and x under mid, o1 under other, and g1 under "ghost".
// Both "x" and "ghost" have no document row.
TEST_P(MetaIndex, SubtreeDeleteReachesDescendantsAndRowsNamingThem) {
  run([](Conn& c) {
    add_doc(c, "top");
    add_doc(c, "mid", "top");
    add_doc(c, "leaf", "mid");
    add_doc(c, "other");
    replace_meta_index_children(c, "top", std::vector<MetaIndexRow>{entry("mid", "top")});
    replace_meta_index_children(c, "mid", std::vector<MetaIndexRow>{entry("leaf", "mid"), entry("x", "mid")});
    replace_meta_index_children(c, "other", std::vector<MetaIndexRow>{entry("o1", "other")});
    replace_meta_index_children(c, "ghost", std::vector<MetaIndexRow>{entry("g1", "ghost")});
  });
  // Deleting the subtree of a leaf removes the one row whose doc_id is "leaf", taking the count
  // from 5 to 4.
  run([](Conn& c) { delete_meta_index_subtree(c, "leaf"); });
  EXPECT_EQ(run([](Conn& c) { return meta_index_row_count(c); }), 4);
  // Deleting "top" walks the document tree. It removes mid (parent top) and x (parent mid, a
  // descendant), even though x has no document of its own. The rows under "other" and "ghost" are
  // left.
  run([](Conn& c) { delete_meta_index_subtree(c, "top"); });
  auto rest = index_rows(*this);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].doc_id, "g1");
  EXPECT_EQ(rest[1].doc_id, "o1");
  // An id without a document still clears the rows naming it.
  run([](Conn& c) { delete_meta_index_subtree(c, "ghost"); });
  EXPECT_EQ(run([](Conn& c) { return meta_index_row_count(c); }), 1);
}

// The root's children a and b are not reported, because the root is skipped. b's only child is
// soft-deleted, so b drops out as well; only "a" has a live child.
TEST_P(MetaIndex, ParentIdsSkipTheRootAndDeadOnlyParents) {
  run([](Conn& c) {
    add_doc(c, "a");
    add_doc(c, "b");
    add_doc(c, "a1", "a");
    add_doc(c, "a2", "a");
    add_doc(c, "b1", "b");
    c.execute("UPDATE documents SET deleted_at = 1 WHERE id = 'b1'");
  });
  EXPECT_EQ(run([](Conn& c) { return list_parent_document_ids(c); }), std::vector<std::string>{"a"});
}

INSTANTIATE_STORAGE_TEST(MetaIndex);

}  // namespace
}  // namespace tandemquill::db
