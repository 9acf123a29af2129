// Token validation with warm caches, and role resolution through a ten-level tree, in memory
// and over each database backend.
#include <benchmark/benchmark.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db_env.hpp"
#include "tandemquill/db/access.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/db/users.hpp"
#include "tandemquill/identity.hpp"
#include "tandemquill/permission.hpp"
#include "tandemquill/revocation.hpp"
#include "tandemquill/types.hpp"

namespace {

namespace asio = boost::asio;
using namespace tandemquill;

// Storage that answers at once, so the numbers are the identity logic's own.
class InstantStore : public identity::IdentityStore {
 public:
  // Every call completes without suspending on I/O. The invalidation time is a fixed 1, and no
  // token or user is ever reported revoked.
  asio::awaitable<std::optional<std::int64_t>> get_tokens_invalid_before(std::string) override { co_return 1; }
  asio::awaitable<void> set_tokens_invalid_before(std::string, std::optional<std::int64_t>) override { co_return; }
  asio::awaitable<void> set_password_hash(std::string, std::string) override { co_return; }
  asio::awaitable<bool> is_token_revoked(std::string) override { co_return false; }
  asio::awaitable<std::optional<bool>> is_user_revoked(std::string) override { co_return false; }
  asio::awaitable<void> add_user_key(identity::NewUserKey) override { co_return; }
};

// A chain of documents in memory; the walk mirrors the recursive query.
class ChainStore : public permission::AccessStore {
 public:
  // One document of the chain. An absent parent marks the top of the walk.
  struct Doc {
    std::optional<std::string> parent, owner, public_access;
  };
  // Documents keyed by id.
  std::map<std::string, Doc> docs;
  // Role names keyed by (document, user).
  std::map<std::pair<std::string, std::string>, std::string> grants;

  // Walks from `doc` up through its parents for at most 65 steps (depth 0 to 64). It keeps the
  // best-ranked grant, notes whether the user owns any document on the path, and keeps the public
  // access of the nearest document that sets one. Rank is 5 minus the role's enum value, so lower
  // enum values rank higher. An unparseable grant ranks -1, which still beats the starting -2 and
  // records an empty max_role until a parseable grant outranks it.
  asio::awaitable<permission::AccessResolution> resolve_access(std::string doc, std::string user) override {
    permission::AccessResolution r;
    int best = -2;
    auto it = docs.find(doc);
    for (int depth = 0; it != docs.end() && depth <= 64; ++depth) {
      if (auto g = grants.find({it->first, user}); g != grants.end()) {
        auto role = parse_role(g->second);
        int rank = role ? 5 - static_cast<int>(*role) : -1;
        if (rank > best) best = rank, r.max_role = role;
      }
      if (it->second.owner == user) r.owner_hit = true;
      // Only the first non-empty value is kept, so the nearest setting wins over any further up
      // the chain.
      if (!r.public_access) r.public_access = it->second.public_access;
      // The walk ends at a document with no parent, or at the next step if the parent id is not in
      // `docs`.
      if (!it->second.parent) break;
      it = docs.find(*it->second.parent);
    }
    co_return r;
  }
  asio::awaitable<std::optional<std::string>> effective_public_access(std::string) override { co_return std::nullopt; }
  asio::awaitable<void> upsert_permission(std::string, std::string, std::string) override { co_return; }
  asio::awaitable<void> delete_permission(std::string, std::string) override { co_return; }
};

// Runs the whole benchmark loop inside one coroutine on a single-threaded io_context. Each
// iteration awaits `body` to completion before the next starts, and io.run returns once the loop
// ends.
template <class F>
void run_loop(benchmark::State& state, F body) {
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) co_await body();
      },
      asio::detached);
  io.run();
  // One item per iteration, so the report gives resolutions or validations per second.
  state.SetItemsProcessed(state.iterations());
}

// Auth configuration whose only set field is the token signing secret shared by all benchmarks
// here.
config::AuthConfig auth() {
  config::AuthConfig a;
  a.jwt_secret = "bench-secret-with-some-length-0123456789";
  return a;
}

// Service options with identity::test_hash_params as the hash settings.
identity::ServiceOptions options() {
  identity::ServiceOptions o;
  o.hash_params = identity::test_hash_params();
  return o;
}

// Issues one token up front and times only the decoding of that same string.
void BM_DecodeToken(benchmark::State& state) {
  identity::IdentityService service(auth(), std::make_shared<InstantStore>(), options());
  identity::Claims c;
  c.sub = "0190c3d2-7b1a-7c3e-8f00-0123456789ab";
  c.username = "ann";
  c.role = "editor";
  auto token = service.issue_media_token(c, "up", 600).token;
  for (auto _ : state) benchmark::DoNotOptimize(service.decode_token(token));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeToken);

// Signature, expiry, revocation cache miss plus table probe, invalidation time from the cache.
void BM_ValidateTokenWarm(benchmark::State& state) {
  identity::IdentityService service(auth(), std::make_shared<InstantStore>(), options());
  revocation::RevocationCache revoked(65536);
  // Fills the cache with 60,000 random ids, none of which match the token. Each check therefore
  // measures a miss against a cache sized for 65,536.
  for (int i = 0; i < 60000; ++i) revoked.insert(types::Uuid::v4().to_string());
  identity::Claims c;
  c.sub = "0190c3d2-7b1a-7c3e-8f00-0123456789ab";
  c.username = "ann";
  c.role = "editor";
  auto token = service.issue_media_token(c, "x", 600).token;  // any signed token will do
  run_loop(state, [&]() -> asio::awaitable<void> {
    benchmark::DoNotOptimize(co_await identity::check_token_revocation(service, token, revoked));
  });
}
BENCHMARK(BM_ValidateTokenWarm);

// The HTTP path: the same plus the account lookup.
void BM_ValidateTokenHttpWarm(benchmark::State& state) {
  identity::IdentityService service(auth(), std::make_shared<InstantStore>(), options());
  // The cache is left empty here, so only the account lookup adds to the previous benchmark's
  // work.
  revocation::RevocationCache revoked(65536);
  identity::Claims c;
  c.sub = "0190c3d2-7b1a-7c3e-8f00-0123456789ab";
  c.username = "ann";
  c.role = "editor";
  auto token = service.issue_media_token(c, "x", 600).token;
  run_loop(state, [&]() -> asio::awaitable<void> {
    benchmark::DoNotOptimize(co_await identity::validate_token(service, revoked, token));
  });
}
BENCHMARK(BM_ValidateTokenHttpWarm);

// Role resolution on the leaf of a ten-level chain with the grant at the top; `warm`
// repeats one document, `cold` spreads over many users so nothing is reused.
void BM_ResolveRole10Deep(benchmark::State& state) {
  auto store = std::make_shared<ChainStore>();
  // Builds 64 chains of ten documents each under the root. Level 3 is public "viewer", and the
  // leaf is level 9, six steps below that document and ten below the root.
  std::string parent(types::kRootDocId);
  store->docs[parent] = {};
  std::vector<std::string> leaves;
  for (int chain = 0; chain < 64; ++chain) {
    std::string p = parent;
    for (int level = 0; level < 10; ++level) {
      auto id = types::Uuid::v7().to_string();
      store->docs[id] = {p, std::nullopt, level == 3 ? std::optional<std::string>("viewer") : std::nullopt};
      p = id;
    }
    leaves.push_back(p);
  }
  // Arg 0 repeats one leaf and one user. Arg 1 cycles through all 64 leaves and 1,024 users.
  const bool spread = state.range(0) != 0;
  std::vector<std::string> users;
  for (int i = 0; i < (spread ? 1024 : 1); ++i) {
    users.push_back(types::Uuid::v4().to_string());
    // Grants exist only on the root, so every resolution must walk to the top of its chain to find
    // the editor role.
    store->grants[{parent, users.back()}] = "editor";
  }
  // The config callback returns a default AccessConfig, and the extension manager is built with no
  // extensions.
  permission::PermissionResolver resolver(store, [] { return config::AccessConfig{}; },
                                          std::make_shared<extension::ExtensionManager>());
  std::size_t i = 0;
  run_loop(state, [&]() -> asio::awaitable<void> {
    ++i;
    // With spread, iteration i picks leaf i % 64 and user i % 1024. For example, i = 65 gives leaf
    // 1 and user 65.
    const auto& doc = spread ? leaves[i % leaves.size()] : leaves[0];
    const auto& user = spread ? users[i % users.size()] : users[0];
    benchmark::DoNotOptimize(co_await permission::resolve_role(resolver, doc, user));
  });
}
BENCHMARK(BM_ResolveRole10Deep)->Arg(0)->Arg(1)->ArgName("spread");

// The same shape stored in the database: one recursive query per resolution, as the server
// runs it. `spread` 0 repeats one leaf and user (pages hot), 1 spreads over 64 chains and
// 1,024 users.
struct DbTree {
  std::unique_ptr<db::bench::BenchDb> store;
  std::vector<std::string> leaves, users;
};

// Builds each target's tree once and caches it in a function-local map, so both spread variants
// reuse the same rows. A failed open returns null and leaves the slot empty, so a later call tries
// again.
DbTree* db_tree(db::bench::Target t) {
  static std::map<db::bench::Target, std::unique_ptr<DbTree>> trees;
  auto& slot = trees[t];
  if (slot) return slot.get();
  auto tree = std::make_unique<DbTree>();
  tree->store = db::bench::open_bench_db(t, {.max_connections = 4});
  if (!tree->store) return nullptr;
  auto c = tree->store->db->acquire();
  // All 640 documents, 1,024 users and their grants are written in one transaction, committed only
  // after the last grant.
  auto tx = c->transaction();
  std::string root(types::kRootDocId);
  for (int chain = 0; chain < 64; ++chain) {
    std::string p = root;
    for (int level = 0; level < 10; ++level) {
      auto id = types::Uuid::v7().to_string();
      db::create_document(*c, id, p, std::nullopt, std::nullopt);
      if (level == 3) db::set_public_access(*c, id, "viewer");
      p = id;
    }
    tree->leaves.push_back(p);
  }
  for (int i = 0; i < 1024; ++i) {
    tree->users.push_back(types::Uuid::v4().to_string());
    db::create_user(*c, tree->users.back(), "user-" + std::to_string(i), {}, {}, {}, {});
    // As in the in-memory tree, the only grants are editor on the root, one per user.
    db::grant_permission(*c, root, tree->users.back(), "editor");
  }
  tx.commit();
  slot = std::move(tree);
  return slot.get();
}

void BM_ResolveRole10DeepDb(benchmark::State& state, db::bench::Target target) {
  DbTree* tree = db_tree(target);
  if (!tree) {
    // Any failure to open the target is reported with this message, and the benchmark is skipped
    // rather than run.
    state.SkipWithError("TQ_TEST_PG_URL is not set");
    return;
  }
  // Unlike BM_ResolveRole10Deep, access is read through the database store, so each resolution
  // issues real queries.
  permission::PermissionResolver resolver(permission::make_db_access_store(*tree->store->db),
                                          [] { return config::AccessConfig{}; },
                                          std::make_shared<extension::ExtensionManager>());
  const bool spread = state.range(0) != 0;
  std::size_t i = 0;
  run_loop(state, [&]() -> asio::awaitable<void> {
    ++i;
    const auto& doc = spread ? tree->leaves[i % tree->leaves.size()] : tree->leaves[0];
    const auto& user = spread ? tree->users[i % tree->users.size()] : tree->users[0];
    benchmark::DoNotOptimize(co_await permission::resolve_role(resolver, doc, user));
  });
}

// Registers one benchmark per entry of kTargets during static initialisation, before
// BENCHMARK_MAIN runs. Real time is measured because this thread's CPU time alone would miss time
// spent waiting on the database.
const bool registered = [] {
  for (auto [name, target] : db::bench::kTargets)
    benchmark::RegisterBenchmark((std::string("BM_ResolveRole10DeepDb/") + name).c_str(), BM_ResolveRole10DeepDb,
                                 target)
        ->Arg(0)
        ->Arg(1)
        ->ArgName("spread")
        ->UseRealTime();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
