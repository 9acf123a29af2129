// Point reads (a user by id) and single-row inserts per second from 32 concurrent coroutines,
// on an SQLite file, in-memory SQLite and Postgres (TQ_TEST_PG_URL, as run by `make bench`).
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "db_env.hpp"
#include "tandemquill/db/db.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::db {
namespace {

// Each timed iteration runs 32 × 100 = 3,200 operations against a table seeded with 10,000 users.
constexpr int kCoroutines = 32;
constexpr int kOpsPerCoroutine = 100;
constexpr int kUsers = 10'000;

using bench::Target;

// `ids` holds every seeded user id, so point reads always pick an existing row; `db` points into
// `store` and is valid only while `store` lives.
struct Env {
  std::unique_ptr<bench::BenchDb> store;
  Db* db = nullptr;
  std::vector<std::string> ids;
};

// Built once per backend and cached for the whole process, so seeding stays outside every timed
// loop and rows from Insert pile up for later runs on the same database. A missing Postgres URL
// returns nullptr and leaves the slot empty, so a later call tries again.
Env* env(Target t) {
  static std::map<Target, std::unique_ptr<Env>> envs;
  auto& slot = envs[t];
  if (slot) return slot.get();
  auto e = std::make_unique<Env>();
  e->store = bench::open_bench_db(t, {.max_connections = 32});
  if (!e->store) return nullptr;
  e->db = &*e->store->db;
  {
    auto c = e->db->acquire();
    // All 10,000 seed inserts share one transaction, committed once.
    auto tx = c->transaction();
    for (int i = 0; i < kUsers; ++i) {
      std::string id = types::Uuid::v7().to_string();
      c->execute("INSERT INTO users (id, username, email, created_at) VALUES ($1, $2, $3, $4)",
                 {id, "seed-" + id, "seed-" + id + "@example.com", 1700000000});
      e->ids.push_back(std::move(id));
    }
    tx.commit();
  }
  slot = std::move(e);
  return slot.get();
}

template <class Op>
void drive(benchmark::State& state, Target t, Op op) {
  Env* e = env(t);
  if (!e) {
    state.SkipWithError("TQ_TEST_PG_URL is not set");
    return;
  }
  std::atomic<std::int64_t> errors{0};
  for (auto _ : state) {
    boost::asio::io_context io;
    for (int w = 0; w < kCoroutines; ++w) {
      boost::asio::co_spawn(
          io,
          [&, w]() -> boost::asio::awaitable<void> {
            // The seed mixes the coroutine index with the iteration count, so coroutines pick
            // different ids and each iteration differs: coroutine 3 in iteration 0 seeds 23,757.
            std::mt19937_64 rng(w * 7919 + state.iterations());
            for (int i = 0; i < kOpsPerCoroutine; ++i) {
              try {
                co_await op(*e, rng);
              } catch (const std::exception&) {
                // A failed operation is counted and the loop goes on, so failures show in the
                // errors counter instead of ending the run; items processed still includes them.
                ++errors;
              }
            }
          },
          boost::asio::detached);
    }
    // A fresh io_context each iteration: run returns only once every spawned coroutine has
    // finished, so an iteration's time covers the whole batch.
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * kCoroutines * kOpsPerCoroutine);
  state.counters["errors"] = static_cast<double>(errors.load());
}

void BM_PointRead(benchmark::State& state, Target t) {
  drive(state, t, [](Env& e, std::mt19937_64& rng) -> boost::asio::awaitable<void> {
    // Copied out before the call, since the database lambda captures `id` by reference.
    std::string id = e.ids[rng() % e.ids.size()];
    auto name = co_await e.db->run([&](Conn& c) {
      auto row = c.query_opt("SELECT id, username, email, created_at FROM users WHERE id = $1", {id});
      // A missing row yields an empty name instead of throwing.
      return row ? row->get<std::string>("username") : std::string();
    });
    benchmark::DoNotOptimize(name);
  });
}

void BM_Insert(benchmark::State& state, Target t) {
  drive(state, t, [](Env& e, std::mt19937_64&) -> boost::asio::awaitable<void> {
    // A fresh v7 id per insert, so new rows do not collide with seeded or earlier ones.
    std::string id = types::Uuid::v7().to_string();
    co_await e.db->run([&](Conn& c) {
      return c.execute("INSERT INTO users (id, username, email, created_at) VALUES ($1, $2, $3, $4)",
                       {id, "u-" + id, std::optional<std::string>{}, 1700000000});
    });
  });
}

// Runs during static initialisation, before BENCHMARK_MAIN's main, so every variant is registered
// before filters are applied. Real time is used because the operations wait on the database rather
// than spend the main thread's CPU.
const int registered = [] {
  for (auto [name, t] : bench::kTargets) {
    benchmark::RegisterBenchmark(fmt::format("PointRead/{}", name).c_str(), BM_PointRead, t)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("Insert/{}", name).c_str(), BM_Insert, t)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
}  // namespace tandemquill::db

BENCHMARK_MAIN();
