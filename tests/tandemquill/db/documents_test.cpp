// The document tree on every backend: rows, listings, the upward walks and moves.
#include <gtest/gtest.h>

#include "doc_fixture.hpp"
#include "storage_fixture.hpp"
#include "tandemquill/db/documents.hpp"

namespace tandemquill::db {
namespace {

using test::kRoot;
using Documents = StorageTest;

// A chain of n documents under the root named prefix1..prefixN; returns the deepest id, which
// then has n ancestors (the other n-1 and the root).
std::string chain(Conn& c, std::string_view prefix, int n) {
  // Each new document hangs under the previous one, so ids grow one level deeper per step: root >
  // prefix1 > prefix2 > …
  std::string parent(kRoot);
  for (int i = 1; i <= n; ++i) {
    std::string id = std::string(prefix) + std::to_string(i);
    create_document(c, id, parent, std::nullopt, std::nullopt);
    parent = id;
  }
  return parent;
}

// The last argument of the create and update calls is the timestamp written to created_at or
// updated_at. The update's nullopt label keeps "Board", while the other three fields are set.
TEST_P(Documents, RowsAreCreatedReadAndUpdated) {
  run([](Conn& c) {
    create_document(c, "d1", kRoot, "kanban", "Board", 10);
    update_document_meta(c, "d1", std::nullopt, "about", "u1", "page", 20);
  });
  EXPECT_EQ(run([](Conn& c) { return get_document(c, "d1"); }),
            (DocumentRow{"d1", std::string(kRoot), "kanban", "Board", std::nullopt, "about", "u1", "page"}));
  EXPECT_TRUE(run([](Conn& c) { return document_exists(c, "d1"); }));
  EXPECT_FALSE(run([](Conn& c) { return document_exists(c, "nope"); }));
  EXPECT_FALSE(run([](Conn& c) { return get_document(c, "nope"); }));
  EXPECT_EQ(run([](Conn& c) { return get_parent_id(c, "d1"); }), std::string(kRoot));
  // The root has no parent, and an unknown id also gives nullopt rather than an error.
  EXPECT_EQ(run([](Conn& c) { return get_parent_id(c, kRoot); }), std::nullopt);
  EXPECT_EQ(run([](Conn& c) { return get_parent_id(c, "nope"); }), std::nullopt);
  // The root row is present in every freshly migrated database, with kind "server".
  EXPECT_EQ(run([](Conn& c) { return get_document(c, kRoot); })->kind, "server");

  // All none only stamps the time; an empty label is stored, not NULL; a missing row is no error.
  run([](Conn& c) {
    // With every field nullopt, only updated_at is moved to 30; created_at stays 10 and the label
    // stays "Board".
    update_document_meta(c, "d1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 30);
    update_document_meta(c, "nope", "x", std::nullopt, std::nullopt, std::nullopt);
  });
  auto stamped = run([](Conn& c) { return c.query("SELECT updated_at, created_at FROM documents WHERE id = 'd1'"); });
  EXPECT_EQ(stamped.at(0).get<std::int64_t>("updated_at"), 30);
  EXPECT_EQ(stamped.at(0).get<std::int64_t>("created_at"), 10);
  EXPECT_EQ(run([](Conn& c) { return get_document(c, "d1"); })->label, "Board");
  // Passing "" sets the label to an empty string, so nullopt and "" mean different things to
  // update_document_meta.
  run([](Conn& c) { update_document_meta(c, "d1", "", std::nullopt, std::nullopt, std::nullopt); });
  EXPECT_EQ(run([](Conn& c) { return get_document(c, "d1"); })->label, "");
}

// A second insert with the same id must fail, and the first row must survive unchanged.
TEST_P(Documents, DuplicateIdFailsWithTheUniqueViolation) {
  run([](Conn& c) { create_document(c, "d1", kRoot, std::nullopt, "first"); });
  try {
    run([](Conn& c) { create_document(c, "d1", kRoot, std::nullopt, "second"); });
    ADD_FAILURE() << "expected a unique violation";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.kind(), ServerError::Kind::Database);
    try {
      // ServerError carries the backend exception as source(), so it is rethrown here to check
      // that the cause is a unique violation and not some other database error.
      std::rethrow_exception(e.source());
    } catch (const DbError& db) {
      EXPECT_TRUE(db.is_unique_violation()) << db.what();
    }
  }
  EXPECT_EQ(run([](Conn& c) { return get_document(c, "d1"); })->label, "first");
}

// Only the exact lowercase, hyphenated nil UUID counts as the root. The braced form, a trailing
// space, the unhyphenated form and the empty string are all refused.
TEST_P(Documents, RootIdIsExactlyTheHyphenatedNilUuid) {
  EXPECT_EQ(root_document_id(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(is_root_document_id("00000000-0000-0000-0000-000000000000"));
  for (std::string_view other : {"{00000000-0000-0000-0000-000000000000}", "00000000-0000-0000-0000-000000000000 ",
                                 "00000000000000000000000000000000", ""})
    EXPECT_FALSE(is_root_document_id(other)) << other;
}

// a63 has 63 ancestors (a62..a1 and the root), which is the deepest walk allowed. b64 has 64
// ancestors, one too many, and the walk reports that as a hierarchy cycle rather than returning a
// truncated list.
TEST_P(Documents, AncestorWalkStopsAt63AndRefusesDeeperOrLoops) {
  auto deep = run([](Conn& c) { return std::pair{chain(c, "a", 63), chain(c, "b", 64)}; });
  const std::string& deep63 = deep.first;
  const std::string& deep64 = deep.second;
  auto ids = run([&](Conn& c) { return ancestor_ids(c, deep63); });
  ASSERT_EQ(ids.size(), 63u);
  // Ancestors are listed nearest first, ending at the root.
  EXPECT_EQ(ids.front(), "a62");
  EXPECT_EQ(ids.back(), kRoot);
  expect_error(ServerError::Kind::HierarchyCycle, std::nullopt, [&](Conn& c) { return ancestor_ids(c, deep64); });

  // Both the root and an unknown id yield an empty list, not an error.
  EXPECT_TRUE(run([](Conn& c) { return ancestor_ids(c, kRoot); }).empty());
  EXPECT_TRUE(run([](Conn& c) { return ancestor_ids(c, "nope"); }).empty());
  EXPECT_EQ(run([](Conn& c) { return ancestor_ids(c, "a1"); }), std::vector<types::DocId>{std::string(kRoot)});

  // A parent without a row (written past the foreign key) is the last id.
  run([](Conn& c) {
    c.execute_script(c.is_postgres() ? "SET session_replication_role = replica" : "PRAGMA foreign_keys = OFF");
    c.execute("INSERT INTO documents (id, parent_id, created_at) VALUES ('orphan', 'vanished', 1)");
    c.execute_script(c.is_postgres() ? "RESET session_replication_role" : "PRAGMA foreign_keys = ON");
  });
  // The walk stops at a parent id that has no row, but still reports that id as an ancestor.
  EXPECT_EQ(run([](Conn& c) { return ancestor_ids(c, "orphan"); }), std::vector<types::DocId>{"vanished"});

  // Two documents naming each other: the walk ends with an error, not a hang.
  run([](Conn& c) {
    create_document(c, "x", kRoot, std::nullopt, std::nullopt);
    create_document(c, "y", "x", std::nullopt, std::nullopt);
    // x and y now name each other as parents, forming a two-node loop that create_document alone
    // could not build.
    c.execute("UPDATE documents SET parent_id = 'y' WHERE id = 'x'");
  });
  // The cycle error carries an empty payload; "" checks that exactly, unlike nullopt.
  expect_error(ServerError::Kind::HierarchyCycle, "", [](Conn& c) { return ancestor_ids(c, "x"); });
  EXPECT_EQ(ServerError::hierarchy_cycle().display(), "cycle detected in document hierarchy");
}

// The children are created at times 5, 3 and 4, and each is given the field value "channel" that
// list_documents_by_kind filters on. "gone" is then soft-deleted and given its own public access.
TEST_P(Documents, SoftDeletedRowsAreHiddenOnlyFromListings) {
  run([](Conn& c) {
    create_document(c, "p", kRoot, std::nullopt, std::nullopt, 1);
    for (auto [id, at] : std::vector<std::pair<const char*, int>>{{"c1", 5}, {"c2", 3}, {"gone", 4}}) {
      create_document(c, id, "p", std::nullopt, std::nullopt, at);
      update_document_meta(c, id, std::nullopt, std::nullopt, std::nullopt, "channel");
    }
    create_document(c, "grandchild", "c1", std::nullopt, std::nullopt);
    c.execute("UPDATE documents SET deleted_at = 9, public_access = 'viewer' WHERE id = 'gone'");
    create_document(c, "under-gone", "gone", std::nullopt, std::nullopt);
  });
  auto ids = [](const std::vector<DocumentRow>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.id);
    return out;
  };
  // Listings are ordered by creation time, so c2 (3) comes before c1 (5). "gone" is hidden, and
  // "grandchild" is not a direct child of "p".
  EXPECT_EQ(ids(run([](Conn& c) { return list_children(c, "p"); })), (std::vector<std::string>{"c2", "c1"}));
  EXPECT_EQ(ids(run([](Conn& c) { return list_documents_by_kind(c, "channel", 10); })),
            (std::vector<std::string>{"c2", "c1"}));
  // A limit of 1 returns only the oldest match.
  EXPECT_EQ(ids(run([](Conn& c) { return list_documents_by_kind(c, "channel", 1); })), (std::vector<std::string>{"c2"}));
  // A negative limit is no rows on both backends, not "all" (SQLite) or an error (Postgres).
  EXPECT_TRUE(run([](Conn& c) { return list_documents_by_kind(c, "channel", -1); }).empty());
  // Soft deletion hides a row only from the listings. Direct reads, the ancestor walk and access
  // inheritance still see "gone".
  EXPECT_TRUE(run([](Conn& c) { return document_exists(c, "gone"); }));
  EXPECT_TRUE(run([](Conn& c) { return get_document(c, "gone"); }));
  EXPECT_EQ(run([](Conn& c) { return ancestor_ids(c, "under-gone"); }).front(), "gone");
  EXPECT_EQ(run([](Conn& c) { return effective_public_access(c, "under-gone"); }), "viewer");
}

// The leaf n66 has n65..n1 and the root above it. n2 is 64 levels up and still in reach; n1, at 65
// levels, is not. The nearest set value wins.
TEST_P(Documents, PublicAccessIsTheNearestValueWithin64Levels) {
  auto leaf = run([](Conn& c) {
    auto leaf = chain(c, "n", 66);
    set_public_access(c, "n2", "editor");  // 64 levels above the leaf
    set_public_access(c, "n1", "viewer");  // 65 levels above: out of reach
    return leaf;
  });
  EXPECT_EQ(run([&](Conn& c) { return effective_public_access(c, leaf); }), "editor");
  // With n2 cleared, the leaf finds nothing within reach. n2 itself is only one level under n1, so
  // it inherits "viewer".
  run([](Conn& c) { set_public_access(c, "n2", std::nullopt); });
  EXPECT_EQ(run([&](Conn& c) { return effective_public_access(c, leaf); }), std::nullopt);
  EXPECT_EQ(run([](Conn& c) { return effective_public_access(c, "n2"); }), "viewer");

  // A stored "none" ends the inheritance like any value.
  run([](Conn& c) {
    // n6 stores "none" under n5's "viewer". n6 and its child n7 both get "none", because the
    // nearest stored value wins even when it is "none".
    set_public_access(c, "n5", "viewer");
    set_public_access(c, "n6", "none");
  });
  EXPECT_EQ(run([](Conn& c) { return effective_public_access(c, "n6"); }), "none");
  EXPECT_EQ(run([](Conn& c) { return effective_public_access(c, "n7"); }), "none");
  // An unknown document has no effective access at all.
  EXPECT_EQ(run([](Conn& c) { return effective_public_access(c, "nope"); }), std::nullopt);
  // Setting the access does not count as a metadata update.
  EXPECT_TRUE(run([](Conn& c) { return c.query("SELECT updated_at FROM documents WHERE id = 'n6'"); })
                  .at(0)
                  .is_null("updated_at"));
}

// The chain is root > m1 > m2 > m3. Moving m2 under "other" carries m3 along, as the ancestor list
// that follows shows.
TEST_P(Documents, MovesRefuseLoopsAndKeepTheTree) {
  run([](Conn& c) {
    chain(c, "m", 3);  // root > m1 > m2 > m3
    create_document(c, "other", kRoot, std::nullopt, std::nullopt);
  });
  EXPECT_TRUE(run([](Conn& c) { return move_document(c, "m2", "other"); }));
  EXPECT_EQ(run([](Conn& c) { return ancestor_ids(c, "m3"); }),
            (std::vector<types::DocId>{"m2", "other", std::string(kRoot)}));
  // Each of these moves would put a document under itself or under its own descendant. That
  // includes the root going under m1, since every document descends from the root. All must fail
  // with a hierarchy cycle.
  for (const auto& move : std::vector<std::pair<std::string_view, std::string_view>>{
           {"other", "m3"}, {"m2", "m2"}, {"m2", "m3"}, {kRoot, "m1"}})
    expect_error(ServerError::Kind::HierarchyCycle, std::nullopt, [&](Conn& c) { return move_document(c, move.first, move.second); });
  // The refused moves leave the tree as it was after the first move.
  EXPECT_EQ(run([](Conn& c) { return get_parent_id(c, "m2"); }), "other");
  // Moving a document that does not exist returns false rather than throwing.
  EXPECT_FALSE(run([](Conn& c) { return move_document(c, "nope", "m1"); }));
  // Moving under a missing parent reaches the database and fails there, presumably on the parent
  // foreign key.
  expect_error(ServerError::Kind::Database, std::nullopt, [](Conn& c) { return move_document(c, "m1", "nope"); });
}

INSTANTIATE_STORAGE_TEST(Documents);

}  // namespace
}  // namespace tandemquill::db
