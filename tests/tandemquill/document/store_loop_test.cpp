// The store loop's schedule on the manual clock: flush passes, unload sweeps, snapshot
// intervals and retention as ticks drive them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tandemquill/document/engine_fixture.hpp"
#include "tandemquill/metrics.hpp"

namespace tandemquill::document::test {
namespace {

TEST(StoreLoop, TicksBetweenSweeps) {
  struct Case {
    std::uint64_t interval_ms, ticks;
  } cases[] = {{100, 300}, {1, 30000}, {0, 30000}, {15000, 2}, {20000, 1}, {30000, 1}, {45000, 1}};
  for (auto c : cases) EXPECT_EQ(DocumentStore::ticks_per_sweep(c.interval_ms), c.ticks) << c.interval_ms;
}

class StoreLoopTest : public StoreTest {
 protected:
  std::shared_ptr<metrics::MetricsHandle> recorder_ = metrics::install_metrics_recorder();
  static std::uint64_t pruned(const char* reason) {
    return metrics::counter("quil_snapshots_pruned_total", {{"reason", reason}}).value();
  }
  // Each edit appends one character of client 11 to the root text.
  void edit(const std::string& id) {
    auto loaded = run(DocumentStore::ensure_loaded(store, id));
    run(loaded.apply_update_and_broadcast(text_update(11, clock_of_[id]++, "x")));
  }
  void tick() { run(store->store_loop_tick(tick_++, 3, store->snapshots_config())); }
  std::vector<std::int64_t> auto_versions(const std::string& id) {
    auto c = db().acquire();
    std::vector<std::int64_t> out;
    for (auto& r : c->query("SELECT version FROM doc_snapshots WHERE doc_id = $1 AND trigger = 'auto' ORDER BY version", {id}))
      out.push_back(r.get<std::int64_t>("version"));
    return out;
  }
  std::int64_t log_rows(const std::string& id) { return count("SELECT COUNT(*) FROM doc_updates WHERE doc_id = $1", id); }
  std::int64_t blobs() { return db().acquire()->scalar<std::int64_t>("SELECT COUNT(*) FROM snapshot_blobs", {}); }

  std::map<std::string, std::uint64_t> clock_of_;
  std::uint64_t tick_ = 0;
};

TEST_P(StoreLoopTest, TicksFlushEveryPassAndSweepOnSchedule) {
  make_store();
  auto id = new_doc();
  edit(id);
  tick();  // tick 0: flushed, no sweep
  EXPECT_FALSE(store->is_dirty(id));
  EXPECT_EQ(auto_versions(id).size(), 1u);
  clock->advance(60);
  tick();  // tick 1: idle long enough, but no sweep yet
  EXPECT_NE(store->get_loaded(id), nullptr);
  tick();  // tick 2: the sweep
  EXPECT_EQ(store->get_loaded(id), nullptr);
}

TEST_P(StoreLoopTest, SnapshotIntervalDecidesBetweenDeltaAndSnapshot) {
  make_store();  // snapshot_interval_s = 60
  auto id = new_doc();
  edit(id);
  tick();
  EXPECT_EQ(auto_versions(id).size(), 1u);
  clock->advance(59);
  edit(id);
  tick();
  EXPECT_EQ(auto_versions(id).size(), 1u);
  EXPECT_EQ(log_rows(id), 1);
  clock->advance(1);
  edit(id);
  tick();
  EXPECT_EQ(auto_versions(id).size(), 2u);
  EXPECT_EQ(log_rows(id), 0);
  // Due again but unchanged: skipped, and the interval starts over.
  auto& skipped = metrics::counter("quil_snapshot_dedup_skipped_total");
  auto before = skipped.value();
  clock->advance(60);
  store->mark_dirty(id);
  tick();
  EXPECT_EQ(auto_versions(id).size(), 2u);
  EXPECT_EQ(skipped.value(), before + 1);
  edit(id);
  tick();
  EXPECT_EQ(log_rows(id), 1);
}

TEST_P(StoreLoopTest, FlatRetentionKeepsTheNewestAndSweepsTheirBlobs) {
  config::SnapshotsConfig snaps;
  snaps.retention_mode = "flat";
  snaps.max_snapshots = 2;
  make_store(snaps);
  auto id = new_doc();
  auto blobs_before = blobs();
  auto by_count = pruned("count");
  auto swept = metrics::counter("quil_snapshot_blobs_swept_total").value();
  for (int i = 0; i < 4; ++i) {
    edit(id);
    tick();
    clock->advance(60);
  }
  EXPECT_EQ(auto_versions(id), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(blobs() - blobs_before, 2);
  EXPECT_EQ(pruned("count") - by_count, 2u);
  EXPECT_EQ(metrics::counter("quil_snapshot_blobs_swept_total").value() - swept, 2u);
  // Age: once older than max_age_s even the newest go, at the next scheduled snapshot.
  clock->advance(static_cast<std::int64_t>(snaps.max_age_s));
  edit(id);
  tick();
  EXPECT_EQ(auto_versions(id), (std::vector<std::int64_t>{5}));
}

TEST_P(StoreLoopTest, TieredRetentionThinsByHourAndDay) {
  make_store();  // tiered by default
  auto id = new_doc();
  auto by_tier = pruned("tiered");
  clock->set(1'700'000'000 / 86400 * 86400);  // midnight: hour and day buckets line up
  for (int i = 0; i < 3; ++i) {  // v1..v3 within the first hour
    edit(id);
    tick();
    clock->advance(600);
  }
  clock->set(1'700'000'000 / 86400 * 86400 + 3 * 3600);
  edit(id);
  tick();  // v4: v1..v3 are now in one hour bucket, the newest stays
  EXPECT_EQ(auto_versions(id), (std::vector<std::int64_t>{3, 4}));
  clock->advance(2 * 86400);
  edit(id);
  tick();  // v5: v3 and v4 share a day bucket
  EXPECT_EQ(auto_versions(id), (std::vector<std::int64_t>{4, 5}));
  clock->advance(8 * 86400);
  edit(id);
  tick();  // v6: nothing older than a week is kept
  EXPECT_EQ(auto_versions(id), (std::vector<std::int64_t>{6}));
  EXPECT_EQ(pruned("tiered") - by_tier, 5u);
}

// The loop itself runs on the real timer: a dirty document is written without anyone asking.
TEST_P(StoreLoopTest, SpawnedLoopFlushesDirtyDocuments) {
  make_store();
  auto id = new_doc();
  edit(id);
  auto stop = store->spawn_unload_sweeper(1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (store->is_dirty(id) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(store->is_dirty(id));
  while (auto_versions(id).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(auto_versions(id).size(), 1u);
  stop();
}

TQ_DB_INSTANTIATE(StoreLoopTest);

}  // namespace
}  // namespace tandemquill::document::test
