// The document engine under load. Fan-out: one document with 100 subscribers takes 100,000
// small updates from 4 concurrent writers through its actor; updates/s applied and frames/s
// delivered to every subscriber (frames a lagging subscriber lost are counted apart). Idle
// documents: 10,000 documents loaded with one small edit each; heap and resident bytes per
// loaded document (once written) beyond a bare CRDT document holding the same edit, and the time
// of one full flush pass writing them all, on every backend.
#include <benchmark/benchmark.h>
#include <jemalloc/jemalloc.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "crdt/doc.hpp"
#include "db_env.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/document/store.hpp"

namespace tandemquill::document {
namespace {

using db::bench::Target;
using Clock = std::chrono::steady_clock;

// Fan-out splits 100,000 updates over 4 writers, 25,000 each; the idle test loads 10,000
// documents.
constexpr int kSubscribers = 100;
constexpr int kUpdates = 100'000;
constexpr int kWriters = 4;
constexpr int kIdleDocs = 10'000;

std::size_t heap_allocated() {
  std::uint64_t epoch = 1;
  std::size_t len = sizeof(epoch);
  // Writing `epoch` makes jemalloc refresh its cached statistics; without it stats.allocated can
  // be stale. A failed read leaves 0.
  mallctl("epoch", &epoch, &len, &epoch, len);
  std::size_t allocated = 0;
  len = sizeof(allocated);
  mallctl("stats.allocated", &allocated, &len, nullptr, 0);
  return allocated;
}

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  // statm gives sizes in pages, total then resident, so 2,500 resident pages of 4,096 bytes give
  // 10,240,000 bytes; an unreadable file gives 0.
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Updates of one writer: single characters appended to root "t", each its own transaction.
std::vector<Bytes> typing(int count) {
  crdt::Doc doc;
  std::vector<Bytes> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    auto w = doc.write();
    auto t = w.get_or_create_root("t", crdt::TypeKind::Text);
    // Position i is the current end, since the text already holds i characters, so each update
    // appends one character.
    t.insert_text(w, static_cast<std::size_t>(i), "x");
    w.commit();
    // The update is read after commit and saved for replay into other documents.
    out.push_back(w.update());
  }
  return out;
}

template <class T>
T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> aw) {
  // Blocks the calling thread until the awaitable finishes on the pool; use_future rethrows any
  // exception it ended with.
  return boost::asio::co_spawn(pool, std::move(aw), boost::asio::use_future).get();
}

// Creates the document row under the root with no other metadata and returns its fresh id.
std::string new_doc(db::Db& database) {
  auto id = new_uuid_string();
  auto c = database.acquire();
  db::create_document(*c, id, std::string_view(types::kRootDocId), std::nullopt, std::nullopt);
  return id;
}

void BM_FanOut(benchmark::State& state) {
  boost::asio::thread_pool pool(4);
  auto env = db::bench::open_bench_db(Target::sqlite_memory, {.max_connections = 4});
  config::ServerConfig server;
  std::vector<std::vector<Bytes>> writers;
  // The writers' updates are built once, before the timed loop; each writer's list comes from its
  // own CRDT document.
  for (int w = 0; w < kWriters; ++w) writers.push_back(typing(kUpdates / kWriters));
  double updates_per_s = 0, frames_per_s = 0, lost = 0;
  for (auto _ : state) {
    // A new store and document each iteration, so every run starts from an empty document.
    auto store = DocumentStore::create(*env->db, server, {}, nullptr, pool.get_executor());
    auto id = new_doc(*env->db);
    auto loaded = run_on(pool, DocumentStore::ensure_loaded(store, id));
    std::atomic<std::uint64_t> delivered{0}, missed{0};
    std::vector<std::future<void>> readers;
    for (int s = 0; s < kSubscribers; ++s) {
      // Each subscriber counts until it has accounted for all 100,000 updates, received as frames
      // or reported in a Lagged notice (a lag of 300 adds 300 to `seen`); any other item ends the
      // loop.
      auto reader = [](BroadcastReceiver rx, std::atomic<std::uint64_t>& got, std::atomic<std::uint64_t>& lost) -> Task<void> {
        std::uint64_t seen = 0;
        while (seen < static_cast<std::uint64_t>(kUpdates)) {
          auto item = co_await rx.recv();
          if (std::holds_alternative<Frame>(item)) {
            ++seen;
            got.fetch_add(1, std::memory_order_relaxed);
          } else if (auto* lag = std::get_if<BroadcastReceiver::Lagged>(&item)) {
            seen += lag->missed;
            lost.fetch_add(lag->missed, std::memory_order_relaxed);
          } else {
            break;
          }
        }
      };
      // Every subscriber is attached before any writer starts, so each can see every update.
      readers.push_back(boost::asio::co_spawn(pool, reader(loaded.handle->subscribe(), delivered, missed), boost::asio::use_future));
    }
    auto start = Clock::now();
    std::vector<std::future<void>> pushes;
    for (auto& updates : writers) {
      // `doc` is taken by value so the coroutine keeps its own handle; `list` refers into
      // `writers`, which outlives every future waited on below.
      auto push = [](LoadedDocument doc, const std::vector<Bytes>& list) -> Task<void> {
        for (const auto& u : list) co_await doc.apply_update_and_broadcast(u);
      };
      pushes.push_back(boost::asio::co_spawn(pool, push(loaded, updates), boost::asio::use_future));
    }
    // The writers finish before `applied_s` is read; subscribers may still be draining their
    // queues.
    for (auto& p : pushes) p.get();
    double applied_s = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& r : readers) r.get();
    double all_s = std::chrono::duration<double>(Clock::now() - start).count();
    // Manual time is the span until the last subscriber finishes, so it includes draining.
    state.SetIterationTime(all_s);
    // Based on the writers' time alone: 100,000 updates in 2 s gives 50,000.
    updates_per_s = kUpdates / applied_s;
    frames_per_s = static_cast<double>(delivered.load()) / all_s;
    // Missed frames over all expected deliveries, 100 × 100,000: 500,000 missed gives 0.05.
    lost = static_cast<double>(missed.load()) / (static_cast<double>(kUpdates) * kSubscribers);
  }
  // With Iterations(1) these are the figures of that single run.
  state.counters["updates_per_s"] = updates_per_s;
  state.counters["delivered_frames_per_s"] = frames_per_s;
  state.counters["lost_fraction"] = lost;
}

void BM_IdleDocuments(benchmark::State& state, Target t) {
  auto env = db::bench::open_bench_db(t, {.max_connections = 16});
  if (!env) {
    state.SkipWithError("TQ_TEST_PG_URL is not set");
    return;
  }
  boost::asio::thread_pool pool(4);
  std::vector<std::string> ids;
  {
    auto c = env->db->acquire();
    // All 10,000 document rows are created in one transaction, before any measurement.
    auto tx = c->transaction();
    for (int i = 0; i < kIdleDocs; ++i) {
      ids.push_back(new_uuid_string());
      db::create_document(*c, ids.back(), std::string_view(types::kRootDocId), std::nullopt, std::nullopt);
    }
    tx.commit();
  }
  // One single-character update, applied to every document.
  auto edit = typing(1).front();

  // The bare CRDT documents with the same edit: what the engine adds is measured beyond them.
  double crdt_heap = 0;
  {
    auto before = heap_allocated();
    // The documents stay alive in the vector until after the second heap reading, so their heap is
    // counted: 12,000,000 bytes over 10,000 documents gives 1,200 per document.
    std::vector<std::unique_ptr<crdt::Doc>> docs;
    for (int i = 0; i < kIdleDocs; ++i) {
      docs.push_back(std::make_unique<crdt::Doc>());
      docs.back()->apply_update(edit);
    }
    crdt_heap = static_cast<double>(heap_allocated() - before) / kIdleDocs;
  }

  for (auto _ : state) {
    // A new store per iteration so its loaded documents start from none.
    auto store = DocumentStore::create(*env->db, config::ServerConfig{}, {}, nullptr, pool.get_executor());
    auto heap_before = heap_allocated();
    auto rss_before = resident_bytes();
    auto load_all = [](std::shared_ptr<DocumentStore> store, const std::vector<std::string>& ids, const Bytes& edit,
                       std::size_t from, std::size_t step) -> Task<void> {
      for (std::size_t i = from; i < ids.size(); i += step) {
        auto loaded = co_await DocumentStore::ensure_loaded(store, ids[i]);
        co_await loaded.apply_update_and_broadcast(edit);
      }
    };
    std::vector<std::future<void>> loads;
    // Each of 32 coroutines takes every 32nd id: coroutine 5 loads ids 5, 37, 69 and so on, so
    // every document is loaded exactly once.
    for (std::size_t w = 0; w < 32; ++w)
      loads.push_back(boost::asio::co_spawn(pool, load_all(store, ids, edit, w, 32), boost::asio::use_future));
    for (auto& l : loads) l.get();

    // Only the flush pass is timed; loading and editing come before `start`.
    auto start = Clock::now();
    run_on(pool, store->flush_loaded_documents(store->snapshots_config()));
    double flush_s = std::chrono::duration<double>(Clock::now() - start).count();
    // Measured once written: what an idle loaded document keeps.
    double engine_heap = static_cast<double>(heap_allocated() - heap_before) / kIdleDocs;
    double rss = static_cast<double>(resident_bytes() - rss_before) / kIdleDocs;
    state.SetIterationTime(flush_s);
    state.counters["crdt_heap_B_per_doc"] = crdt_heap;
    state.counters["heap_B_per_doc"] = engine_heap;
    // What the engine keeps per document beyond the bare CRDT figure measured above.
    state.counters["engine_B_per_doc"] = engine_heap - crdt_heap;
    state.counters["rss_B_per_doc"] = rss;
    state.counters["flush_pass_ms"] = flush_s * 1000;
    // Documents the store still counts as dirty after the flush pass.
    state.counters["dirty_after"] = static_cast<double>(store->dirty_count());
  }
}

const int registered = [] {
  // One iteration only: fan-out builds 100 subscribers and 100,000 updates per run.
  benchmark::RegisterBenchmark("FanOut100Subscribers100kUpdates", BM_FanOut)
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  for (auto [name, t] : db::bench::kTargets)
    benchmark::RegisterBenchmark(fmt::format("IdleDocuments10k/{}", name).c_str(), BM_IdleDocuments, t)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
}  // namespace tandemquill::document

BENCHMARK_MAIN();
