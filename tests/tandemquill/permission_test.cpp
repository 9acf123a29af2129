/*
 * Tests the permission resolver and the role helpers against an in-memory document tree. TreeStore
 * answers the store calls from maps of documents and grants. ResolveTest builds a
 * PermissionResolver over that tree, with a settings lambda and the extensions gathered in
 * `hooks`. Each test changes the grants, document fields or settings between resolutions and
 * checks how grants, ownership, public_access, the authenticated and anonymous floors, the depth
 * limit, hooks, access checks and creator grants combine. Hooks reach the resolver only when
 * build() runs again, because the ExtensionManager takes them when it is constructed.
 */
#include <gtest/gtest.h>

#include "identity_fixture.hpp"
#include "tandemquill/config_store.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::permission {
namespace {

using Error = ServerError;
using tqtest::error_of;
using tqtest::run;
namespace asio = boost::asio;

// A document tree in memory, answering the ancestor walk the way the recursive query
// does: the document at depth 0, then parents while depth < 64.
class TreeStore : public AccessStore {
 public:
  // One node of the tree. A missing parent ends the ancestor walk, and so does a parent id that is
  // not a key in `docs`.
  struct Doc {
    std::optional<std::string> parent;
    std::optional<std::string> owner;
    std::optional<std::string> public_access;
  };
  std::map<std::string, Doc> docs;
  // Grants hold raw role text, which resolve_access passes through parse_role, so text that does
  // not parse counts as no role.
  std::map<std::pair<std::string, std::string>, std::string> grants;  // (doc, user) -> role text
  // When set, resolve_access, effective_public_access and upsert_permission throw a database
  // error; delete_permission ignores it.
  bool fail = false;
  // Counts only the resolve_access calls that got past the `fail` check, so a test can show that a
  // resolution never reached the store.
  int queries = 0;

  // Returns the document, then its ancestors nearest first; an unknown id gives an empty list. For
  // "c" in ResolveTest the result is c, b, a, root.
  std::vector<std::string> path(const std::string& doc) const {
    std::vector<std::string> out;
    auto it = docs.find(doc);
    for (int depth = 0; it != docs.end(); ++depth) {
      out.push_back(it->first);
      // The check comes after the push, so the entry at depth 64 is still included: at most 65
      // ids. In a parent cycle the ids repeat until that depth.
      if (depth >= 64 || !it->second.parent) break;
      it = docs.find(*it->second.parent);
    }
    return out;
  }

  // Folds the whole path into one result: the strongest parseable grant, owner_hit if any node on
  // the path is owned by the user, and the nearest non-empty public_access.
  asio::awaitable<AccessResolution> resolve_access(std::string doc, std::string user) override {
    if (fail) throw ServerError::database("db down");
    ++queries;
    AccessResolution r;
    // The rank is 5 minus the enum's integer value, so a smaller value ranks higher. Text that
    // does not parse ranks -1, which beats this start of -2 but leaves max_role empty; any parsed
    // role outranks it.
    int best_rank = -2;
    for (const auto& id : path(doc)) {
      if (auto g = grants.find({id, user}); g != grants.end()) {
        auto role = parse_role(g->second);
        int rank = role ? 5 - static_cast<int>(*role) : -1;
        // Both assignments happen through the comma operator. The strict comparison keeps the
        // nearer of two equal ranks.
        if (rank > best_rank) best_rank = rank, r.max_role = role;
      }
      // Every id in path() came from `docs`, so at() finds it.
      const auto& d = docs.at(id);
      if (d.owner == user) r.owner_hit = true;
      // Only the first value met is kept, so a value set nearer the document hides those of its
      // ancestors.
      if (!r.public_access && d.public_access) r.public_access = d.public_access;
    }
    co_return r;
  }
  // Walks the same path for the nearest public_access alone, without looking at grants or owners,
  // and without counting a query.
  asio::awaitable<std::optional<std::string>> effective_public_access(std::string doc) override {
    if (fail) throw ServerError::database("db down");
    for (const auto& id : path(doc))
      if (docs.at(id).public_access) co_return docs.at(id).public_access;
    co_return std::nullopt;
  }
  asio::awaitable<void> upsert_permission(std::string doc, std::string user, std::string role) override {
    if (fail) throw ServerError::database("db down");
    // Replaces any earlier text for the same pair, so there is at most one grant per (doc, user).
    grants[{doc, user}] = role;
    co_return;
  }
  asio::awaitable<void> delete_permission(std::string doc, std::string user) override {
    // Erasing a pair that is not present does nothing, which makes a repeated revoke harmless.
    grants.erase({doc, user});
    co_return;
  }
};

using Hook = std::function<void(extension::PermissionResolveContext&)>;
// An extension whose on_permission_resolve runs a callback.
class HookExtension : public extension::Extension {
 public:
  // The callback receives the resolve context by reference, so it can read and overwrite the role
  // the resolver computed.
  explicit HookExtension(Hook hook) : hook_(std::move(hook)) {}
  std::string name() const override { return "hook"; }
  extension::Task<> on_permission_resolve(extension::PermissionResolveContext& ctx) const override {
    hook_(ctx);
    co_return;
  }

 private:
  Hook hook_;
};

constexpr auto kNone = config::AuthenticatedLevel::none;
constexpr auto kViewerFloor = config::AuthenticatedLevel::viewer;
constexpr auto kEditorFloor = config::AuthenticatedLevel::editor;
constexpr auto kObserver = config::AnonymousLevel::observer;
constexpr auto kAnonNone = config::AnonymousLevel::none;

class ResolveTest : public ::testing::Test {
 protected:
  // Shared with the resolver, so a test can change documents and grants after build() and the next
  // resolution sees them.
  std::shared_ptr<TreeStore> tree = std::make_shared<TreeStore>();
  // Read through the resolver's lambda at each resolution, so changing it between calls takes
  // effect without a rebuild.
  config::AccessConfig settings;
  // Moved into the ExtensionManager by build().
  std::vector<std::unique_ptr<extension::Extension>> hooks;
  std::unique_ptr<PermissionResolver> resolver;

  void SetUp() override {
    // root <- a <- b <- c
    tree->docs[std::string(types::kRootDocId)] = {};
    tree->docs["a"] = {std::string(types::kRootDocId), std::nullopt, std::nullopt};
    tree->docs["b"] = {"a", std::nullopt, std::nullopt};
    tree->docs["c"] = {"b", std::nullopt, std::nullopt};
    build();
  }
  void build() {
    auto ext = std::make_shared<extension::ExtensionManager>(std::move(hooks));
    // After the move the vector's contents are unspecified; clearing it lets a test push a fresh
    // set and build again.
    hooks.clear();
    // The lambda captures `this` and returns `settings` by value, so each resolution gets the
    // fixture's current settings.
    resolver = std::make_unique<PermissionResolver>(tree, [this] { return settings; }, ext);
  }
  // The user defaults to "u", the id the tests use in their grants and owners.
  std::optional<Role> role(const std::string& doc, const std::string& user = "u") {
    return run(resolve_role(*resolver, doc, user));
  }
  std::optional<Role> anon(const std::string& doc) { return run(resolve_anonymous_role(*resolver, doc)); }
};

// parse_role accepts only the exact lowercase text that role_text produces. stronger_role treats
// an empty side as weaker than any role. is_valid_public_access rejects "public", and
// check_seed_public_access reports it with the list of accepted values.
TEST(Roles, TextsOrderAndThresholds) {
  for (auto r : {Role::Service, Role::Admin, Role::Owner, Role::Editor, Role::Viewer, Role::Observer})
    EXPECT_EQ(parse_role(role_text(r)), r);
  for (auto bad : {"Editor", " editor", "editor ", "", "EDITOR", "none"}) EXPECT_FALSE(parse_role(bad)) << bad;
  EXPECT_EQ(stronger_role(Role::Viewer, Role::Editor), Role::Editor);
  EXPECT_EQ(stronger_role(std::nullopt, Role::Observer), Role::Observer);
  EXPECT_EQ(stronger_role(Role::Admin, std::nullopt), Role::Admin);
  EXPECT_FALSE(stronger_role(std::nullopt, std::nullopt));
  EXPECT_EQ(debug_name(Role::Editor), "Some(Editor)");
  EXPECT_EQ(debug_name(std::nullopt), "None");
  EXPECT_EQ(as_str_opt(std::nullopt), std::nullopt);
  EXPECT_EQ(role_name_string(Role::Owner), "owner");
  EXPECT_TRUE(is_valid_public_access("private"));
  for (auto bad : {"", "Private", "none ", "public"}) EXPECT_FALSE(is_valid_public_access(bad));
  auto e = error_of([] { check_seed_public_access("public"); });
  EXPECT_EQ(e.display(),
            "invalid input: [seed] invalid public_access value public — expected one of none, private, observer, "
            "viewer, editor");
}

TEST_F(ResolveTest, GrantsOwnershipPublicAccessAndFloors) {
  settings.authenticated = kViewerFloor;
  EXPECT_EQ(role("c"), Role::Viewer);        // floor
  // resolve_access yields an empty result for an id with no path, so only the floor applies.
  EXPECT_EQ(role("missing"), Role::Viewer);  // unknown document: like one without anything
  tree->grants[{"a", "u"}] = "editor";
  tree->grants[{"c", "u"}] = "viewer";
  EXPECT_EQ(role("c"), Role::Editor);  // the stronger grant up the path wins
  EXPECT_EQ(role("a"), Role::Editor);

  tree->grants.clear();
  tree->grants[{"c", "u"}] = "observer";
  settings.authenticated = kEditorFloor;
  EXPECT_EQ(role("c"), Role::Observer);  // an explicit grant replaces the floor
  tree->grants[{"c", "u"}] = "Editor";   // not a role text: no grant
  // "Editor" does not parse, so c has no grant and the editor floor applies again.
  EXPECT_EQ(role("c"), Role::Editor);

  tree->grants.clear();
  settings.authenticated = kNone;
  tree->docs["a"].public_access = "editor";
  // With no floor, the editor public_access on ancestor a gives c the Editor role.
  EXPECT_EQ(role("c"), Role::Editor);
  tree->docs["c"].public_access = "none";  // nearest value wins; floor applies again
  EXPECT_FALSE(role("c"));
  settings.authenticated = kViewerFloor;
  // Past the nearer "none" value, the viewer floor gives Viewer again.
  EXPECT_EQ(role("c"), Role::Viewer);

  tree->docs["c"].public_access.reset();
  tree->docs["b"].public_access = "private";  // sealed: no floor, no public role
  EXPECT_FALSE(role("c"));
  // a's own path is only a and the root, so b's seal does not reach it and its editor
  // public_access still applies.
  EXPECT_EQ(role("a"), Role::Editor);
  tree->docs["a"].owner = "u";
  EXPECT_EQ(role("c"), Role::Owner);  // ownership of an ancestor survives the seal
  tree->docs["a"].owner.reset();
  tree->grants[{"b", "u"}] = "observer";
  // An explicit grant on b still counts under b's private seal.
  EXPECT_EQ(role("c"), Role::Observer);
}

TEST_F(ResolveTest, DeepTreesAndCyclesEndAtDepth64) {
  std::string parent = "a";
  // Builds d1…d70 below a. d70 sits at depth 0 of its own path, so d(70-k) sits at depth k: d6 at
  // 64, d5 at 65.
  for (int i = 1; i <= 70; ++i) {
    tree->docs["d" + std::to_string(i)] = {parent, std::nullopt, std::nullopt};
    parent = "d" + std::to_string(i);
  }
  settings.authenticated = kNone;
  tree->grants[{"d6", "u"}] = "editor";  // depth 64 from d70
  EXPECT_EQ(role("d70"), Role::Editor);
  tree->grants.clear();
  tree->grants[{"d5", "u"}] = "editor";  // depth 65: not consulted
  EXPECT_FALSE(role("d70"));

  // x and y are each other's parent, so the path alternates between them up to depth 64 and y's
  // grant is found at depth 1. No public_access lies on the loop, so the anonymous result is
  // empty.
  tree->docs["x"] = {"y", std::nullopt, std::nullopt};
  tree->docs["y"] = {"x", std::nullopt, std::nullopt};
  tree->grants[{"y", "u"}] = "viewer";
  EXPECT_EQ(role("x"), Role::Viewer);
  EXPECT_FALSE(anon("x"));
}

TEST_F(ResolveTest, AnonymousCallersGetAtMostObserver) {
  // Anonymous access is enabled here. anonymous_default supplies the value when no public_access
  // is set on the path.
  settings.anonymous = kObserver;
  EXPECT_FALSE(anon("c"));  // no value on the path, default none
  settings.anonymous_default = kObserver;
  EXPECT_EQ(anon("c"), Role::Observer);
  tree->docs["b"].public_access = "none";
  EXPECT_FALSE(anon("c"));
  tree->docs["b"].public_access = "editor";
  settings.anonymous_default = kAnonNone;
  // Anonymous callers get Observer even where public_access is editor.
  EXPECT_EQ(anon("c"), Role::Observer);
  tree->docs["c"].public_access = "private";
  EXPECT_FALSE(anon("c"));
  settings.anonymous = kAnonNone;
  // With anonymous set to none, b's editor public_access gives nothing.
  EXPECT_FALSE(anon("b"));
}

TEST_F(ResolveTest, SettingsAreReadLiveOnEveryResolution) {
  settings.authenticated = kViewerFloor;
  EXPECT_EQ(role("c"), Role::Viewer);
  settings.authenticated = kEditorFloor;  // a runtime override
  EXPECT_EQ(role("c"), Role::Editor);
}

// A resolver following the live configuration: a published floor and creator role reach the
// next resolution; the cell's later publishes keep being followed.
TEST_F(ResolveTest, PublishedAccessSectionReachesTheNextResolution) {
  auto built = std::make_shared<config::Config>();
  built->access.authenticated = kViewerFloor;
  config_store::LiveConfig live{std::shared_ptr<const config::Config>(built)};
  // Seeded with the built access section. follow() ties it to `live`, and the test expects each
  // publish to replace what get() returns.
  auto access = std::make_shared<LiveAccess>(built->access);
  LiveAccess::follow(access, live);
  // Built without an extension manager; its settings lambda reads the followed access object at
  // each call.
  PermissionResolver following(tree, [access] { return access->get(); });
  EXPECT_EQ(run(resolve_role(following, "c", "u")), Role::Viewer);
  for (auto floor : {kEditorFloor, kNone}) {
    auto next = std::make_shared<config::Config>(*built);
    next->access.authenticated = floor;
    next->access.creator = config::CreatorRole::editor;
    live.publish({next, {}});
    // There is no grant on c's path, so the editor floor gives Editor and the none floor gives no
    // role.
    EXPECT_EQ(run(resolve_role(following, "c", "u")), floor == kNone ? std::nullopt : std::optional(Role::Editor));
    // The creator role from the same publish is visible through access().
    EXPECT_EQ(following.access().creator, config::CreatorRole::editor);
  }
}

TEST_F(ResolveTest, HooksSeeAndChangeTheResultInOrder) {
  std::vector<std::string> calls;
  auto first = [&](extension::PermissionResolveContext& ctx) {
    // The first hook sees the role the default settings give "u" on c, which the test expects to
    // be Viewer, and then raises it to Editor.
    calls.push_back("first:" + debug_name(ctx.role) + ":" + ctx.doc_id + ":" + ctx.user_id);
    ctx.role = Role::Editor;
  };
  auto second = [&](extension::PermissionResolveContext& ctx) { calls.push_back("second:" + debug_name(ctx.role)); };
  hooks.push_back(std::make_unique<HookExtension>(first));
  hooks.push_back(std::make_unique<HookExtension>(second));
  build();
  EXPECT_EQ(role("c"), Role::Editor);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:Some(Viewer):c:u", "second:Some(Editor)"}));

  calls.clear();
  // The throwing hook runs before `first`. Its error propagates out of the resolution and `first`
  // never runs, so `calls` stays empty.
  hooks.push_back(std::make_unique<HookExtension>([](auto&) { throw ServerError::forbidden(); }));
  hooks.push_back(std::make_unique<HookExtension>(first));
  build();
  EXPECT_EQ(error_of([&] { role("c"); }).kind(), Error::Kind::Forbidden);
  EXPECT_TRUE(calls.empty());
}

TEST_F(ResolveTest, ChecksApplyTheirThresholds) {
  settings.authenticated = kNone;
  // The token's role claim is ignored here; only document grants decide.
  auto user = tqtest::claims_of("u", "admin");  // an "admin" claim counts for nothing
  struct Row {
    std::optional<std::string> grant;
    bool read, write, manage;
  } rows[] = {{std::nullopt, false, false, false}, {"observer", true, false, false}, {"viewer", true, false, false},
              {"editor", true, true, false},       {"owner", true, true, true},       {"admin", true, true, true},
              {"service", true, true, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.grant.value_or("none"));
    tree->grants.clear();
    if (r.grant) tree->grants[{"c", "u"}] = *r.grant;
    // A check that passes returns true. A refusal must be the forbidden error with exactly this
    // text; any other exception escapes the lambda.
    auto passes = [&](auto check) {
      try {
        run(check());
        return true;
      } catch (const Error& e) {
        EXPECT_EQ(e.display(), "forbidden: insufficient permissions");
        return false;
      }
    };
    EXPECT_EQ(passes([&] { return require_read_access(*resolver, "c", user); }), r.read);
    EXPECT_EQ(passes([&] { return require_write_access(*resolver, "c", user); }), r.write);
    EXPECT_EQ(passes([&] { return require_manage_access(*resolver, "c", user); }), r.manage);
  }
  EXPECT_FALSE(run(is_admin(*resolver, user)));
  tree->grants[{std::string(types::kRootDocId), "u"}] = "owner";
  // An owner grant on the root document is not enough for is_admin; an admin grant there is.
  EXPECT_FALSE(run(is_admin(*resolver, user)));
  tree->grants[{std::string(types::kRootDocId), "u"}] = "admin";
  EXPECT_TRUE(run(is_admin(*resolver, user)));

  auto service = tqtest::claims_of("svc", "service");
  auto before = tree->queries;
  // With the store failing, every call for the "service" claim still succeeds, and the unchanged
  // query count shows none of them reached the store.
  tree->fail = true;
  EXPECT_EQ(run(require_read_access(*resolver, "nowhere", service)), Role::Service);
  run(require_manage_access(*resolver, "nowhere", service));
  EXPECT_TRUE(run(is_admin(*resolver, service)));
  EXPECT_EQ(run(resolve_role_optional(*resolver, "nowhere", &service)), Role::Service);
  EXPECT_EQ(tree->queries, before);
  auto almost = tqtest::claims_of("svc", "Service");
  // The claim must match exactly: "Service" falls through to the store, whose failure surfaces as
  // a Database error.
  EXPECT_EQ(error_of([&] { run(require_read_access(*resolver, "c", almost)); }).kind(), Error::Kind::Database);
}

TEST_F(ResolveTest, OptionalResolutionAndCreatorGrants) {
  settings.anonymous = settings.anonymous_default = kObserver;
  // A null caller is resolved as anonymous; both anonymous settings are observer, so the result is
  // Observer.
  EXPECT_EQ(run(resolve_role_optional(*resolver, "c", nullptr)), Role::Observer);
  auto user = tqtest::claims_of("u", "editor");
  // The "editor" claim is ignored; "u" gets the Viewer the default settings give on c.
  EXPECT_EQ(run(resolve_role_optional(*resolver, "c", &user)), Role::Viewer);

  // The default_ creator setting stores nothing and returns no role.
  EXPECT_FALSE(run(grant_creator_role(*tree, "c", "u", config::CreatorRole::default_)));
  EXPECT_TRUE(tree->grants.empty());
  EXPECT_EQ(run(grant_creator_role(*tree, "c", "u", config::CreatorRole::observer)), Role::Observer);
  EXPECT_EQ(tree->grants.at({"c", "u"}), "observer");
  // Overwrites the observer grant rather than adding a second one.
  run(grant_permission(*tree, "c", "u", Role::Owner));
  EXPECT_EQ(tree->grants.at({"c", "u"}), "owner");
  EXPECT_EQ(tree->grants.size(), 1u);
  run(revoke_permission(*tree, "c", "u"));
  run(revoke_permission(*tree, "c", "u"));
  EXPECT_TRUE(tree->grants.empty());
  tree->fail = true;
  // The failing store's upsert error reaches the caller of grant_creator_role.
  EXPECT_EQ(error_of([&] { run(grant_creator_role(*tree, "c", "u", config::CreatorRole::owner)); }).kind(), Error::Kind::Database);
}

// Each accepted form is returned exactly as given, with no normalising of case, braces or prefix.
// Empty input, non-hex text and a value one digit short give no result.
TEST(ValidateUuid, KeepsTheCallersForm) {
  for (std::string ok : {"0190c3d2-7b1a-7c3e-8f00-0123456789ab", "0190C3D27B1A7C3E8F000123456789AB",
                         "{0190c3d2-7b1a-7c3e-8f00-0123456789ab}", "urn:uuid:0190c3d2-7b1a-7c3e-8f00-0123456789ab"})
    EXPECT_EQ(validate_uuid_string(ok), ok);
  for (std::string bad : {"", "not-a-uuid", "0190c3d2-7b1a-7c3e-8f00-0123456789a"})
    EXPECT_FALSE(validate_uuid_string(bad));
}

}  // namespace
}  // namespace tandemquill::permission
