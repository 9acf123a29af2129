// Document storage on every backend: the upward walk and access resolution of a document 30
// levels deep in a tree of 10,000 documents with 1,000 grants (µs per call), and label search
// over 100,000 documents (ms per query) with the cost of a rename there.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "db_env.hpp"
#include "tandemquill/db/access.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/db/search.hpp"
#include "tandemquill/db/users.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::db {
namespace {

using bench::Target;

// 30 is the chain depth and also the expected ancestor count checked below.
constexpr int kTreeDocs = 10'000;
constexpr int kDepth = 30;
constexpr int kGrants = 1'000;
constexpr int kUsers = 100;
constexpr int kSearchDocs = 100'000;

struct TreeEnv {
  std::unique_ptr<bench::BenchDb> store;
  std::string deep;  // 30 levels below the root
  std::string user;
};

// A chain of 30 under the root, the rest hung under random earlier documents; grants on random
// documents, one of them on the chain for the measured user.
TreeEnv* tree_env(Target t) {
  // Built once per backend and cached, so building the tree is never timed; a null result leaves
  // the slot empty.
  static std::map<Target, std::unique_ptr<TreeEnv>> envs;
  auto& slot = envs[t];
  if (slot) return slot.get();
  auto e = std::make_unique<TreeEnv>();
  e->store = bench::open_bench_db(t, {.max_connections = 4});
  if (!e->store) return nullptr;
  // The fixed seed gives every backend the same tree shape and grant placement; only the v7 ids
  // differ.
  std::mt19937_64 rng(42);
  auto c = e->store->db->acquire();
  auto tx = c->transaction();
  std::vector<std::string> users;
  for (int i = 0; i < kUsers; ++i) {
    users.push_back(fmt::format("user-{}", i));
    create_user(*c, users.back(), users.back(), {}, {}, {}, {});
  }
  std::vector<std::string> docs;
  std::string parent(types::kRootDocId);
  for (int i = 0; i < kTreeDocs; ++i) {
    std::string id = types::Uuid::v7().to_string();
    // The first 30 documents form a chain, each the child of the one before and the first of the
    // root, so docs[29] is 30 levels down. Later documents hang under any earlier one, chain
    // included.
    if (i >= kDepth) parent = docs[rng() % docs.size()];
    create_document(*c, id, parent, std::nullopt, fmt::format("doc {}", i), i);
    if (i < kDepth) parent = id;
    docs.push_back(id);
  }
  e->deep = docs[kDepth - 1];
  e->user = users[0];
  for (int i = 0; i < kGrants; ++i) {
    // Grant 0 puts users[0] as editor on docs[15], in the middle of the chain, so resolving access
    // to the deep document must reach it through inheritance. ON CONFLICT DO NOTHING drops
    // duplicate picks, so there may be fewer than 1,000 rows.
    const std::string& doc = i == 0 ? docs[kDepth / 2] : docs[rng() % docs.size()];
    c->execute("INSERT INTO permissions (doc_id, user_id, role) VALUES ($1, $2, 'editor') ON CONFLICT DO NOTHING",
               {doc, i == 0 ? users[0] : users[rng() % users.size()]});
  }
  tx.commit();
  // Statistics for the freshly loaded tables, so the planner does not plan from empty ones.
  if (c->is_postgres()) c->execute_script("ANALYZE");
  slot = std::move(e);
  return slot.get();
}

template <class F>
void on_tree(benchmark::State& state, Target t, F f) {
  TreeEnv* e = tree_env(t);
  if (!e) {
    state.SkipWithError("TQ_TEST_PG_URL is not set");
    return;
  }
  // One connection is held across all iterations; each result goes to DoNotOptimize so the call is
  // not optimised away.
  auto c = e->store->db->acquire();
  for (auto _ : state) benchmark::DoNotOptimize(f(*c, *e));
}

void BM_AncestorWalk(benchmark::State& state, Target t) {
  on_tree(state, t, [](Conn& c, TreeEnv& e) {
    auto ids = ancestor_ids(c, e.deep);
    // A walk returning other than 30 ids throws, so a wrong result is never timed.
    if (ids.size() != kDepth) throw std::logic_error("unexpected depth");
    return ids.size();
  });
}

void BM_ResolveAccess(benchmark::State& state, Target t) {
  on_tree(state, t, [](Conn& c, TreeEnv& e) {
    auto r = resolve_access(c, e.deep, e.user);
    // The grant on docs[15] must surface as a role; `owner_hit` is returned only to give the call
    // a result.
    if (!r.max_role) throw std::logic_error("grant not found");
    return r.owner_hit;
  });
}

// 100,000 labels of three to six words from a vocabulary of 5,000 made-up words.
bench::BenchDb* search_env(Target t) {
  static std::map<Target, std::unique_ptr<bench::BenchDb>> envs;
  auto& slot = envs[t];
  if (slot) return slot.get();
  auto e = bench::open_bench_db(t, {.max_connections = 4});
  if (!e) return nullptr;
  // Seed 7 gives every backend the same vocabulary and labels.
  std::mt19937_64 rng(7);
  const char* syllables[] = {"ka", "lo", "mi", "ren", "sto", "vel", "dra", "pin", "qua", "zet", "mor", "tis"};
  std::vector<std::string> words;
  for (int i = 0; i < 5'000; ++i) {
    std::string w;
    // Words have two to four syllables by i % 3: word 4 has three.
    for (int s = 0, n = 2 + i % 3; s < n; ++s) w += syllables[rng() % std::size(syllables)];
    words.push_back(w);
  }
  words[0] = "quarterly";  // a common word: in about one label of fifty
  auto c = e->db->acquire();
  auto tx = c->transaction();
  for (int i = 0; i < kSearchDocs; ++i) {
    // Other words are drawn from words[1] onward, so "quarterly" enters only through every 50th
    // label: 2,000 of 100,000.
    std::string label = i % 50 == 0 ? "quarterly" : words[1 + rng() % (words.size() - 1)];
    // Two to five more words follow, giving labels of three to six words.
    for (int k = 0, n = 2 + static_cast<int>(rng() % 4); k < n; ++k) label += " " + words[1 + rng() % (words.size() - 1)];
    create_document(*c, types::Uuid::v7().to_string(), types::kRootDocId, std::nullopt, label, i);
  }
  tx.commit();
  if (c->is_postgres()) c->execute_script("ANALYZE documents");
  slot = std::move(e);
  return slot.get();
}

void BM_Search(benchmark::State& state, Target t, const char* query) {
  bench::BenchDb* e = search_env(t);
  if (!e) {
    state.SkipWithError("TQ_TEST_PG_URL is not set");
    return;
  }
  auto c = e->db->acquire();
  std::size_t hits = 0;
  // At most 20 results per query; `hits` keeps the last query's count.
  for (auto _ : state) hits = search_documents(*c, query, 20).size();
  state.counters["hits"] = static_cast<double>(hits);
}

// Renaming one of the 100,000 documents keeps the label index in step.
void BM_Rename(benchmark::State& state, Target t) {
  bench::BenchDb* e = search_env(t);
  if (!e) {
    state.SkipWithError("TQ_TEST_PG_URL is not set");
    return;
  }
  auto c = e->db->acquire();
  // Renames cycle through the first 1,000 documents by creation, each time with a new label, since
  // `i` grows every iteration.
  auto ids = c->query("SELECT id FROM documents ORDER BY created_at LIMIT 1000");
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string id = ids[i++ % ids.size()].get<std::string>("id");
    update_document_meta(*c, id, fmt::format("renamed {}", i), std::nullopt, std::nullopt, std::nullopt);
  }
}

const int registered = [] {
  for (auto [name, t] : bench::kTargets) {
    benchmark::RegisterBenchmark(fmt::format("AncestorWalk/{}", name).c_str(), BM_AncestorWalk, t)
        ->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("ResolveAccess/{}", name).c_str(), BM_ResolveAccess, t)
        ->UseRealTime()->Unit(benchmark::kMicrosecond);
    // Three queries per backend: the common word, the common word with a second term, and a rare
    // term.
    for (auto [label, q] : {std::pair{"CommonWord", "quarterly"}, std::pair{"TwoWords", "quarterly kalo"},
                            std::pair{"Rare", "zetmorqua"}})
      benchmark::RegisterBenchmark(fmt::format("Search{}/{}", label, name).c_str(), BM_Search, t, q)
          ->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("RenameLabel/{}", name).c_str(), BM_Rename, t)
        ->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  return 0;
}();

}  // namespace
}  // namespace tandemquill::db

BENCHMARK_MAIN();
