// Point reads (a user by id) and single-row inserts per second from 32 concurrent coroutines,
// on an SQLite file, in-memory SQLite and Postgres (TQ_TEST_PG_URL, as run by `make bench`).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "tandemquill/db/db.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::db {
namespace {

constexpr int kCoroutines = 32;
constexpr int kOpsPerCoroutine = 100;
constexpr int kUsers = 10'000;

enum class Target { sqlite_file, sqlite_memory, postgres };

struct Env {
  std::optional<Db> admin;
  std::string dbname;
  std::filesystem::path dir;
  std::optional<Db> db;
  std::vector<std::string> ids;

  ~Env() {
    db.reset();
    if (admin) admin->acquire()->execute_script(fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", dbname));
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::string with_dbname(const std::string& url, const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    throw std::runtime_error("bad TQ_TEST_PG_URL");
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (o->val && *o->val && std::string_view(o->keyword) != "dbname") out += fmt::format("{}='{}' ", o->keyword, o->val);
  PQconninfoFree(opts);
  return out + "dbname='" + dbname + "'";
}

Env* env(Target t) {
  static std::map<Target, std::unique_ptr<Env>> envs;
  auto& slot = envs[t];
  if (slot) return slot.get();
  auto e = std::make_unique<Env>();
  DbConnectSettings settings{.max_connections = 32};
  switch (t) {
    case Target::sqlite_file:
      e->dir = std::filesystem::temp_directory_path() / fmt::format("tq-bench-db-{}", ::getpid());
      std::filesystem::create_directories(e->dir);
      e->db.emplace(Db::connect("sqlite://" + (e->dir / "bench.db").string(), settings));
      break;
    case Target::sqlite_memory:
      e->db.emplace(Db::connect_in_memory(settings));
      break;
    case Target::postgres: {
      const char* url = std::getenv("TQ_TEST_PG_URL");
      if (!url) return nullptr;
      e->admin.emplace(Db::connect_postgres(url, {.max_connections = 1}));
      e->dbname = fmt::format("tq_bench_{}", ::getpid());
      e->admin->acquire()->execute_script(fmt::format("CREATE DATABASE \"{}\"", e->dbname));
      e->db.emplace(Db::connect_postgres(with_dbname(url, e->dbname), settings));
      break;
    }
  }
  e->db->migrate();
  {
    auto c = e->db->acquire();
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
            std::mt19937_64 rng(w * 7919 + state.iterations());
            for (int i = 0; i < kOpsPerCoroutine; ++i) {
              try {
                co_await op(*e, rng);
              } catch (const std::exception&) {
                ++errors;
              }
            }
          },
          boost::asio::detached);
    }
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * kCoroutines * kOpsPerCoroutine);
  state.counters["errors"] = static_cast<double>(errors.load());
}

void BM_PointRead(benchmark::State& state, Target t) {
  drive(state, t, [](Env& e, std::mt19937_64& rng) -> boost::asio::awaitable<void> {
    std::string id = e.ids[rng() % e.ids.size()];
    auto name = co_await e.db->run([&](Conn& c) {
      auto row = c.query_opt("SELECT id, username, email, created_at FROM users WHERE id = $1", {id});
      return row ? row->get<std::string>("username") : std::string();
    });
    benchmark::DoNotOptimize(name);
  });
}

void BM_Insert(benchmark::State& state, Target t) {
  drive(state, t, [](Env& e, std::mt19937_64&) -> boost::asio::awaitable<void> {
    std::string id = types::Uuid::v7().to_string();
    co_await e.db->run([&](Conn& c) {
      return c.execute("INSERT INTO users (id, username, email, created_at) VALUES ($1, $2, $3, $4)",
                       {id, "u-" + id, std::optional<std::string>{}, 1700000000});
    });
  });
}

const int registered = [] {
  for (auto [name, t] : {std::pair{"SqliteFile", Target::sqlite_file}, std::pair{"SqliteMemory", Target::sqlite_memory},
                         std::pair{"Postgres", Target::postgres}}) {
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
