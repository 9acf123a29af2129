// Access resolution up the tree and the grant listings on every backend.
#include <gtest/gtest.h>

#include "doc_fixture.hpp"
#include "storage_fixture.hpp"
#include "tandemquill/db/access.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/db/users.hpp"

namespace tandemquill::db {
namespace {

using test::kRoot;
using Access = StorageTest;

// Writes the permissions row directly, so the role text is stored exactly as given. The tests rely
// on this to store texts such as "EDITOR" and "Owner" that are not role names.
void grant(Conn& c, std::string_view doc, std::string_view user, std::string_view role) {
  c.execute("INSERT INTO permissions (doc_id, user_id, role) VALUES ($1, $2, $3)", {doc, user, role});
}

// root > l1 > ... > l<n>
void ladder(Conn& c, int n) {
  // Each new document takes the previous one as its parent. With n = 70, l70 sits 70 levels below
  // the root, and l<k> is 70 - k levels above l70.
  std::string parent(kRoot);
  for (int i = 1; i <= n; ++i) {
    std::string id = "l" + std::to_string(i);
    create_document(c, id, parent, std::nullopt, std::nullopt);
    parent = id;
  }
}

// Before each test, on each backend, adds the users ann, bob and cat and a 70-level ladder under
// the root. None of them holds a grant or owns a document yet.
class AccessOnLadder : public Access {
 protected:
  void SetUp() override {
    Access::SetUp();
    run([](Conn& c) {
      for (auto u : {"ann", "bob", "cat"}) create_user(c, u, u, {}, {}, {}, {});
      ladder(c, 70);
    });
  }
  AccessResolution resolve(std::string_view doc, std::string_view user) {
    return run([&](Conn& c) { return resolve_access(c, doc, user); });
  }
};

// ann holds editor on l70 itself and admin on l68 two levels up, and admin is what comes back, so
// rank decides over distance. Before any grant, and for a document id that does not exist, the
// whole result equals a default AccessResolution. cat's "Owner" grant also leaves the whole result
// at its default.
TEST_P(AccessOnLadder, StrongestGrantWinsBeforeNearness) {
  EXPECT_EQ(resolve("l70", "ann"), AccessResolution{});
  EXPECT_EQ(resolve("missing", "ann"), AccessResolution{});
  run([](Conn& c) {
    grant(c, "l70", "ann", "editor");
    grant(c, "l68", "ann", "admin");
    grant(c, "l70", "bob", "EDITOR");  // not a role name: ranks below observer
    grant(c, "l69", "bob", "observer");
    grant(c, "l70", "cat", "Owner");
  });
  EXPECT_EQ(resolve("l70", "ann").max_role, Role::Admin);
  EXPECT_EQ(resolve("l69", "ann").max_role, Role::Admin);
  EXPECT_EQ(resolve("l67", "ann").max_role, std::nullopt);  // grants below do not count
  EXPECT_EQ(resolve("l70", "bob").max_role, Role::Observer);
  EXPECT_EQ(resolve("l70", "cat"), AccessResolution{});
}

// From l70, l6 is 70 - 6 = 64 levels up and l5 is 65. So ann's ownership of l6 counts, while bob's
// ownership of l5 and his admin grant there are both out of reach. From l10, l5 is only 5 up, so
// bob is owner there. The public access set on l70 itself wins over the one on its parent l69.
TEST_P(AccessOnLadder, OwnershipAndPublicAccessReach64Levels) {
  run([](Conn& c) {
    update_document_meta(c, "l6", std::nullopt, std::nullopt, "ann", std::nullopt);  // 64 above l70
    update_document_meta(c, "l5", std::nullopt, std::nullopt, "bob", std::nullopt);  // 65 above
    grant(c, "l5", "bob", "admin");
    set_public_access(c, "l69", "editor");
    set_public_access(c, "l70", "none");
  });
  auto ann = resolve("l70", "ann");
  EXPECT_TRUE(ann.owner_hit);
  EXPECT_EQ(ann.public_access, "none");
  auto bob = resolve("l70", "bob");
  EXPECT_FALSE(bob.owner_hit);
  EXPECT_EQ(bob.max_role, std::nullopt);
  EXPECT_EQ(resolve("l69", "cat").public_access, "editor");
  EXPECT_TRUE(resolve("l10", "bob").owner_hit);
}

// Pointing l1 at l3 closes the cycle l1 > l2 > l3 > l1. Resolution from l3 must still end and must
// find the viewer grant on l2.
TEST_P(AccessOnLadder, LoopsStillYieldOneRow) {
  run([](Conn& c) {
    c.execute("UPDATE documents SET parent_id = 'l3' WHERE id = 'l1'");
    grant(c, "l2", "ann", "viewer");
  });
  EXPECT_EQ(resolve("l3", "ann").max_role, Role::Viewer);
}

// u1 owns d1, d3 and gone, and has grants on d1, d2 and gone. gone is then marked deleted and
// drops out of the accessible listing.
TEST_P(Access, PermissionListsAndAccessibleDocuments) {
  run([](Conn& c) {
    create_user(c, "u1", "zed", {}, {}, "Zed", {});
    create_user(c, "u2", "amy", {}, {}, {}, {});
    for (auto [id, label] : std::vector<std::pair<const char*, std::optional<std::string_view>>>{
             {"d1", "Beta"}, {"d2", "Alpha"}, {"d3", std::nullopt}, {"gone", "Gone"}})
      create_document(c, id, kRoot, "kanban", label);
    update_document_meta(c, "d1", std::nullopt, std::nullopt, "u1", "page");
    update_document_meta(c, "d3", std::nullopt, std::nullopt, "u1", std::nullopt);
    update_document_meta(c, "gone", std::nullopt, std::nullopt, "u1", std::nullopt);
    grant(c, "d1", "u1", "editor");
    grant(c, "d1", "u2", "viewer");
    grant(c, "d2", "u1", "viewer");
    grant(c, "gone", "u1", "viewer");
    c.execute("UPDATE documents SET deleted_at = 5 WHERE id = 'gone'");
  });
  // Each row carries user id, role, username and display name, and amy's row comes before zed's.
  // d3 has an owner but no grants, and ownership does not show up in list_permissions.
  EXPECT_EQ(run([](Conn& c) { return list_permissions(c, "d1"); }),
            (std::vector<MemberRow>{{"u2", "viewer", "amy", std::nullopt}, {"u1", "editor", "zed", "Zed"}}));
  EXPECT_TRUE(run([](Conn& c) { return list_permissions(c, "d3"); }).empty());

  // Grant rows come first, ordered by label (Alpha before Beta), then owner rows. d1 appears
  // twice, once per source.
  auto rows = run([](Conn& c) { return list_accessible_documents(c, "u1", 10); });
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (AccessibleDocRow{"d2", "Alpha", std::nullopt, "kanban", std::string(kRoot), "grant", "viewer"}));
  EXPECT_EQ(rows[1], (AccessibleDocRow{"d1", "Beta", "page", "kanban", std::string(kRoot), "grant", "editor"}));
  // NULL labels sort first on SQLite and last on Postgres.
  std::vector<std::string> owners{rows[2].id, rows[3].id};
  EXPECT_EQ(owners, is_postgres() ? (std::vector<std::string>{"d1", "d3"}) : (std::vector<std::string>{"d3", "d1"}));
  EXPECT_EQ(rows[2].source, "owner");
  EXPECT_EQ(rows[2].role, std::nullopt);
  // The last argument caps the number of rows, and a negative cap yields no rows at all.
  EXPECT_EQ(run([](Conn& c) { return list_accessible_documents(c, "u1", 3); }).size(), 3u);
  EXPECT_TRUE(run([](Conn& c) { return list_accessible_documents(c, "u1", -1); }).empty());
}

// Registers the ladder tests for each storage backend, as the Access suite below is.
INSTANTIATE_STORAGE_TEST(AccessOnLadder);
INSTANTIATE_STORAGE_TEST(Access);

}  // namespace
}  // namespace tandemquill::db
