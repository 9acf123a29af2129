// Role resolution over the stored document tree, on every backend.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/storage_fixture.hpp"
#include "identity_fixture.hpp"
#include "tandemquill/db/access.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/db/users.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::permission {
namespace {

using Level = config::AuthenticatedLevel;
using Anon = config::AnonymousLevel;

// An extension whose permission-resolve step runs a test-supplied callback, so a test can
// overwrite `ctx.role`. The coroutine finishes without suspending.
class HookExtension : public extension::Extension {
 public:
  explicit HookExtension(std::function<void(extension::PermissionResolveContext&)> hook) : hook_(std::move(hook)) {}
  std::string name() const override { return "hook"; }
  extension::Task<> on_permission_resolve(extension::PermissionResolveContext& ctx) const override {
    hook_(ctx);
    co_return;
  }

 private:
  std::function<void(extension::PermissionResolveContext&)> hook_;
};

// root <- a <- b <- c, users u (the caller) and o.
class PermissionDbTest : public db::StorageTest {
 protected:
  void SetUp() override {
    db::StorageTest::SetUp();
    // Creates users u and o and the documents a, b, c, each parented on the one before.
    // `build({})` then makes a resolver with no extensions.
    run([&](db::Conn& c) {
      for (const char* id : {"u", "o"})
        db::create_user(c, id, std::string("name-") + id, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
      db::create_document(c, "a", std::string(types::kRootDocId), std::nullopt, std::nullopt);
      db::create_document(c, "b", "a", std::nullopt, std::nullopt);
      db::create_document(c, "c", "b", std::nullopt, std::nullopt);
    });
    build({});
  }
  void build(std::vector<std::unique_ptr<extension::Extension>> hooks) {
    auto ext = std::make_shared<extension::ExtensionManager>(std::move(hooks));
    // The access lambda captures `this` and returns the current `access` on each call, so config
    // changes made later in a test take effect.
    resolver = std::make_unique<PermissionResolver>(make_db_access_store(db()), [this] { return access; }, ext);
  }
  void grant(const std::string& doc, const std::string& user, const std::string& role) {
    run([&](db::Conn& c) { db::grant_permission(c, doc, user, role); });
  }
  void set_public(const std::string& doc, std::optional<std::string> value) {
    run([&](db::Conn& c) {
      db::set_public_access(c, doc, value ? std::optional<std::string_view>(*value) : std::nullopt);
    });
  }
  void set_owner(const std::string& doc, const std::string& user) {
    run([&](db::Conn& c) { db::update_document_meta(c, doc, std::nullopt, std::nullopt, user, std::nullopt); });
  }
  // Clears every grant, public value and owner, and resets the access config to its defaults, so
  // each table case starts empty. Users and documents stay.
  void reset() {
    run([&](db::Conn& c) {
      c.execute("DELETE FROM permissions");
      c.execute("UPDATE documents SET public_access = NULL, owner_id = NULL");
    });
    access = config::AccessConfig{};
  }
  std::optional<Role> role(const std::string& doc, const std::string& user = "u") {
    // Runs the lookup coroutine to completion and returns the resolved role. The caller defaults
    // to user u.
    return tqtest::run(resolve_role(*resolver, doc, user));
  }
  std::optional<Role> anon(const std::string& doc) { return tqtest::run(resolve_anonymous_role(*resolver, doc)); }
  // A chain of n documents under the root; the last one is the deepest.
  std::vector<std::string> chain(int n) {
    std::vector<std::string> ids;
    run([&](db::Conn& c) {
      std::string parent(types::kRootDocId);
      // Each new document is parented on the previous one, so `ids[i]` sits i+1 levels below the
      // root.
      for (int i = 0; i < n; ++i) {
        ids.push_back("chain-" + std::to_string(i));
        db::create_document(c, ids.back(), parent, std::nullopt, std::nullopt);
        parent = ids.back();
      }
    });
    return ids;
  }

  config::AccessConfig access;
  std::unique_ptr<PermissionResolver> resolver;
};

// From the table: the strongest grant on the document or an ancestor applies and replaces the
// floor even when it is weaker. Unknown role text and grants on descendants are ignored. The
// nearest public value decides, so "none" on b hides "editor" on a. "private" removes the floor,
// but ownership and grants above it still apply. Only the caller's own ownership counts.
TEST_P(PermissionDbTest, GrantsOwnershipPublicAccessAndFloorsCombine) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Level floor;
    std::string doc;
    std::optional<Role> expected;
  };
  const Case cases[] = {
      {"no grant: the floor", [] {}, Level::viewer, "c", Role::Viewer},
      {"unknown document: the floor", [] {}, Level::editor, "nowhere", Role::Editor},
      {"the stronger ancestor grant wins",
       [&] { grant("a", "u", "editor"), grant("c", "u", "viewer"); }, Level::none, "c", Role::Editor},
      {"a grant replaces a stronger floor", [&] { grant("c", "u", "observer"); }, Level::editor, "c", Role::Observer},
      {"an unknown role text is no grant", [&] { grant("c", "u", "superuser"); }, Level::viewer, "c", Role::Viewer},
      {"grants below the document do not count", [&] { grant("c", "u", "editor"); }, Level::none, "b", std::nullopt},
      {"the nearest public value wins", [&] { set_public("a", "editor"), set_public("b", "none"); }, Level::none, "c",
       std::nullopt},
      {"public access lifts above the floor", [&] { set_public("a", "editor"); }, Level::viewer, "c", Role::Editor},
      {"private seals off the floor", [&] { set_public("a", "private"); }, Level::editor, "c", std::nullopt},
      {"an owner above a seal is Owner", [&] { set_public("a", "private"), set_owner("b", "u"); }, Level::editor, "c",
       Role::Owner},
      {"a grant under a seal holds", [&] { set_public("a", "private"), grant("a", "u", "viewer"); }, Level::editor, "c",
       Role::Viewer},
      {"another user's ownership counts for nothing", [&] { set_owner("a", "o"); }, Level::none, "c", std::nullopt},
  };
  // `arrange` runs after `reset` and before the floor is set, so each case sees only its own
  // grants and values.
  for (const auto& c : cases) {
    reset();
    c.arrange();
    access.authenticated = c.floor;
    EXPECT_EQ(role(c.doc), c.expected) << c.what;
  }
}

TEST_P(PermissionDbTest, TheWalkStopsAtDepth64AndOnCycles) {
  auto ids = chain(66);  // ids[0] is 65 levels above ids[65]
  access.authenticated = Level::none;
  grant(ids[1], "u", "editor");  // depth 64 from the leaf: still on the path
  EXPECT_EQ(role(ids[65]), Role::Editor);
  // `reset` restores a default `AccessConfig`, so the floor has to be set to none again.
  reset();
  access.authenticated = Level::none;
  grant(ids[0], "u", "editor");  // depth 65: beyond it
  set_public(ids[0], "viewer");
  EXPECT_EQ(role(ids[65]), std::nullopt);
  // From `ids[64]` the same document is 64 levels up, so its grant counts there.
  EXPECT_EQ(role(ids[64]), Role::Editor);

  // b's parent becomes c, c's is b: the walk must still end.
  run([&](db::Conn& c) { c.execute("UPDATE documents SET parent_id = 'c' WHERE id = 'b'"); });
  // Inside the b/c cycle, with no grant, the observer floor is returned.
  access.authenticated = Level::observer;
  EXPECT_EQ(role("c"), Role::Observer);
  grant("b", "u", "viewer");
  // The grant on b, reached through the cycle, replaces the floor for c.
  EXPECT_EQ(role("c"), Role::Viewer);
  // An anonymous lookup on the cycle also ends, with no role.
  EXPECT_EQ(anon("c"), std::nullopt);
}

TEST_P(PermissionDbTest, AnonymousCallersGetAtMostObserver) {
  set_public("a", "editor");
  // Public "editor" alone gives an anonymous caller nothing while `access.anonymous` is left at
  // its default.
  EXPECT_EQ(anon("c"), std::nullopt);
  access.anonymous = Anon::observer;  // read live: no rebuild
  // The same public "editor" is capped down to observer.
  EXPECT_EQ(anon("c"), Role::Observer);
  // The root has no public value, so `access.anonymous` alone gives nothing there;
  // `anonymous_default` covers it.
  EXPECT_EQ(anon(std::string(types::kRootDocId)), std::nullopt);
  access.anonymous_default = Anon::observer;
  EXPECT_EQ(anon(std::string(types::kRootDocId)), Role::Observer);
  set_public("b", "none");
  EXPECT_EQ(anon("c"), std::nullopt);  // an explicit "none" also blocks the default
  set_public("b", "private");
  EXPECT_EQ(anon("c"), std::nullopt);
}

TEST_P(PermissionDbTest, GrantsAreWrittenReplacedAndRevoked) {
  auto store = make_db_access_store(db());
  access.authenticated = Level::none;
  // `CreatorRole::default_` writes no grant and returns no role, while `owner` writes an owner
  // grant.
  EXPECT_EQ(tqtest::run(grant_creator_role(*store, "c", "u", config::CreatorRole::default_)), std::nullopt);
  EXPECT_EQ(role("c"), std::nullopt);
  EXPECT_EQ(tqtest::run(grant_creator_role(*store, "c", "u", config::CreatorRole::owner)), Role::Owner);
  EXPECT_EQ(role("c"), Role::Owner);
  tqtest::run(grant_permission(*store, "c", "u", Role::Observer));  // a weaker grant replaces it
  EXPECT_EQ(role("c"), Role::Observer);
  // Replacing the grant leaves a single membership row holding the new role text.
  auto members = run([&](db::Conn& c) { return db::list_permissions(c, "c"); });
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].role, "observer");

  auto claims = tqtest::claims_of("u", "editor");
  // Read access succeeds and returns the stored observer grant, but write access fails with
  // Forbidden.
  EXPECT_EQ(tqtest::run(require_read_access(*resolver, "c", claims)), Role::Observer);
  EXPECT_EQ(tqtest::error_of([&] { tqtest::run(require_write_access(*resolver, "c", claims)); }).kind(),
            ServerError::Kind::Forbidden);
  tqtest::run(revoke_permission(*store, "c", "u"));
  // Revoking again must not throw. With no grant and a none floor, reads are then refused as well.
  tqtest::run(revoke_permission(*store, "c", "u"));  // nothing left to remove: still fine
  EXPECT_EQ(role("c"), std::nullopt);
  EXPECT_EQ(tqtest::error_of([&] { tqtest::run(require_read_access(*resolver, "c", claims)); }).kind(),
            ServerError::Kind::Forbidden);

  grant(std::string(types::kRootDocId), "u", "admin");
  // An admin grant on the root makes `is_admin` true.
  EXPECT_TRUE(tqtest::run(is_admin(*resolver, claims)));
  tqtest::run(require_manage_access(*resolver, "c", claims));  // inherited from the root
}

TEST_P(PermissionDbTest, HooksDecideLast) {
  std::vector<std::unique_ptr<extension::Extension>> hooks;
  hooks.push_back(std::make_unique<HookExtension>([](extension::PermissionResolveContext& ctx) {
    // The hook runs after the stored data has been read, so it can set a role on c even though
    // nothing is granted. Documents it skips, such as b, keep their resolved result.
    if (ctx.doc_id == "c") ctx.role = Role::Editor;
  }));
  build(std::move(hooks));
  access.authenticated = Level::none;
  EXPECT_EQ(role("c"), Role::Editor);
  EXPECT_EQ(role("b"), std::nullopt);
}

// Lookups made at once are read together; each must still get its own answer.
TEST_P(PermissionDbTest, ConcurrentLookupsEachGetTheirOwnRole) {
  // With a none floor, only the grants written below decide each answer.
  access.authenticated = Level::none;
  const std::array<std::string, 3> docs = {"a", "b", "c"};
  const std::array<std::string, 4> roles = {"viewer", "editor", "owner", "observer"};
  // User v(n) gets `roles[n % 4]` on `docs[n % 3]`. Since 24 is a multiple of 12, every document
  // and role pair appears twice.
  constexpr int kUsers = 24;
  run([&](db::Conn& c) {
    for (int u = 0; u < kUsers; ++u) {
      auto id = "v" + std::to_string(u);
      db::create_user(c, id, "name-" + id, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
      db::grant_permission(c, docs[u % 3], id, roles[u % 4]);
    }
  });
  // A grant on "a" is inherited by "b" and "c"; a grant on "c" reaches neither parent.
  auto expected = [&](int u, int d) -> std::optional<Role> {
    // A document earlier in a, b, c is an ancestor of the granted one and inherits nothing. For
    // example v5 holds editor on c: it gets nothing on a and Editor on c.
    if (d < u % 3) return std::nullopt;
    return parse_role(roles[u % 4]);
  };
  boost::asio::io_context io;
  // 24 × 3 × 4 = 288 lookups. `i % kUsers` picks the user and `i / kUsers % 3` the document, so
  // each pair is asked four times.
  std::vector<std::optional<Role>> got(kUsers * 3 * 4);
  int done = 0;
  // Every coroutine is spawned before `io.run`, so all lookups are pending together and interleave
  // at their awaits.
  for (std::size_t i = 0; i < got.size(); ++i)
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          int u = static_cast<int>(i % kUsers), d = static_cast<int>(i / kUsers % 3);
          got[i] = co_await resolve_role(*resolver, docs[d], "v" + std::to_string(u));
          ++done;
        },
        boost::asio::detached);
  io.run();
  // Every spawned lookup must have completed before the answers are compared.
  ASSERT_EQ(done, static_cast<int>(got.size()));
  for (std::size_t i = 0; i < got.size(); ++i) {
    int u = static_cast<int>(i % kUsers), d = static_cast<int>(i / kUsers % 3);
    EXPECT_EQ(got[i], expected(u, d)) << "user v" << u << " on " << docs[d];
  }
}

INSTANTIATE_STORAGE_TEST(PermissionDbTest);

}  // namespace
}  // namespace tandemquill::permission
