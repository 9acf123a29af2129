// The store loop's schedule on the manual clock: flush passes, unload sweeps, snapshot
// intervals and retention as ticks drive them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "tandemquill/document/engine_fixture.hpp"
#include "tandemquill/lib.hpp"
#include "tandemquill/log_capture.hpp"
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

// The [snapshots] section is live: the running loop takes a new interval at its next tick.
TEST_P(StoreLoopTest, RunningLoopTakesANewSnapshotInterval) {
  config::SnapshotsConfig snaps;
  snaps.snapshot_interval_s = 3600;
  make_store(snaps);
  auto id = new_doc();
  edit(id);
  auto stop = store->spawn_unload_sweeper(1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto wait_for = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  wait_for([&] { return auto_versions(id).size() == 1; });
  edit(id);
  wait_for([&] { return log_rows(id) == 1; });
  EXPECT_EQ(auto_versions(id).size(), 1u);  // a delta: the hour has not passed
  snaps.snapshot_interval_s = 0;
  store->apply_live_settings(server_config(), snaps);
  edit(id);
  wait_for([&] { return auto_versions(id).size() == 2; });
  EXPECT_EQ(auto_versions(id).size(), 2u);
  EXPECT_EQ(log_rows(id), 0);
  stop();
}

// Switching snapshots on at run time reaches the shutdown flush and the unload.
TEST_P(StoreLoopTest, SnapshotsSwitchedOnLiveReachFlushAllAndUnload) {
  config::SnapshotsConfig snaps;
  snaps.enabled = false;
  make_store(snaps);
  snaps.enabled = true;
  store->apply_live_settings(server_config(), snaps);
  auto flushed = new_doc();
  auto unloaded = new_doc();
  edit(flushed);
  edit(unloaded);
  run(store->unload(unloaded));
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc_snapshots WHERE doc_id = $1 AND trigger = 'unload'", unloaded), 1);
  run(store->flush_all());
  EXPECT_EQ(auto_versions(flushed).size(), 1u);
  EXPECT_EQ(log_rows(flushed), 0);
}

// Shutdown stops the loop, then runs flush_all, then the process ends. A pass of the loop that
// had taken a document's mark and was still writing it must be finished before flush_all
// returns, or the edit is lost although it was acknowledged.
TEST_P(StoreLoopTest, ShutdownFlushWaitsForThePassInProgress) {
  // Holds the first write of the loop's pass inside the store hook until released.
  struct HeldWrite : extension::Extension {
    mutable std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    mutable std::once_flag first;
    std::string name() const override { return "held-write"; }
    extension::Task<> on_store_document(const extension::StoreContext&) const override {
      std::call_once(first, [&] {
        entered.set_value();
        released.wait();
      });
      co_return;
    }
  };
  for (bool snapshots : {true, false}) {
    SCOPED_TRACE(snapshots ? "snapshots on" : "snapshots off");
    config::SnapshotsConfig snaps;
    snaps.enabled = snapshots;
    auto hook = std::make_unique<HeldWrite>();
    HeldWrite& held = *hook;
    std::vector<std::unique_ptr<extension::Extension>> list;
    list.push_back(std::move(hook));
    make_store(snaps, server_config(), std::make_shared<extension::ExtensionManager>(std::move(list)));
    auto id = new_doc();
    edit(id);
    auto stop = store->spawn_unload_sweeper(1);
    held.entered.get_future().wait();  // the loop's pass took the mark and is writing
    EXPECT_FALSE(store->is_dirty(id));
    stop();
    auto flushed = boost::asio::co_spawn(rt.pool, store->flush_all(), boost::asio::use_future);
    bool returned_first = flushed.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    if (!returned_first) held.release.set_value();
    flushed.get();
    // What a restart at this moment finds.
    auto fresh = DocumentStore::create(db(), server_config(), snaps, nullptr, rt.executor(), clock);
    auto handle = run(fresh->get_or_load(id));
    EXPECT_EQ(text_of(run(handle->encode_full_state())), "x");
    EXPECT_FALSE(returned_first) << "flush_all returned while the loop was still writing";
    if (returned_first) held.release.set_value();
  }
}

// Runs an action inside the n-th store hook (counted from 1) and inside on_destroy.
struct ActingHooks : extension::Extension {
  std::function<Task<void>()> on_store;
  int on_store_at = 1;
  std::function<Task<void>()> on_destroy_act;
  mutable std::atomic<int> stores{0};
  std::string name() const override { return "acting"; }
  extension::Task<> on_store_document(const extension::StoreContext&) const override {
    if (++stores == on_store_at && on_store) co_await on_store();
  }
  extension::Task<> on_destroy() const override {
    if (on_destroy_act) co_await on_destroy_act();
  }
};

class ShutdownFlushTest : public StoreLoopTest {
 protected:
  ActingHooks& hooked_store() {
    auto hooks = std::make_unique<ActingHooks>();
    auto& ref = *hooks;
    std::vector<std::unique_ptr<extension::Extension>> list;
    list.push_back(std::move(hooks));
    extensions_ = std::make_shared<extension::ExtensionManager>(std::move(list));
    make_store(config::SnapshotsConfig{}, server_config(), extensions_);
    return ref;
  }
  // An edit made from inside a hook, on the store's own runtime.
  Task<void> edit_async(std::string id) {
    auto update = text_update(11, clock_of_[id]++, "x");
    auto loaded = co_await DocumentStore::ensure_loaded(store, id);
    co_await loaded.apply_update_and_broadcast(update);
  }
  // What a restart at this moment finds.
  std::string stored_text(const std::string& id) {
    auto fresh = DocumentStore::create(db(), server_config(), {}, nullptr, rt.executor(), clock);
    return text_of(run(run(fresh->get_or_load(id))->encode_full_state()));
  }
  static std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
  std::shared_ptr<extension::ExtensionManager> extensions_;
};

// A write that fails is tried again until the retry limit; only what is still unwritten then
// is reported, and it stays dirty.
TEST_P(ShutdownFlushTest, FailedWritesAreTriedAgainUntilTheRetryLimit) {
  for (bool recovers : {true, false}) {
    SCOPED_TRACE(recovers ? "storage recovers" : "storage stays down");
    auto& hooks = hooked_store();
    auto id = new_doc();
    edit(id);
    refuse("INSERT", "doc_snapshots");
    hooks.on_store_at = 2;  // the second try finds storage back
    if (recovers) hooks.on_store = [&]() -> Task<void> {
      allow("doc_snapshots");
      co_return;
    };
    auto unwritten = run(store->flush_all(in(std::chrono::milliseconds(recovers ? 20000 : 300))));
    if (recovers) {
      EXPECT_TRUE(unwritten.empty());
      EXPECT_FALSE(store->is_dirty(id));
      EXPECT_EQ(stored_text(id), "x");
    } else {
      EXPECT_EQ(unwritten, std::vector<std::string>{id});
      EXPECT_TRUE(store->is_dirty(id));
      EXPECT_GE(hooks.stores.load(), 2);
      allow("doc_snapshots");
    }
  }
}

// An edit that lands while the shutdown flush writes another document is written too.
TEST_P(ShutdownFlushTest, DocumentsMarkedDuringThePassAreWritten) {
  auto& hooks = hooked_store();
  auto first = new_doc();
  auto late = new_doc();
  edit(first);
  hooks.on_store = [&]() -> Task<void> { co_await edit_async(late); };
  EXPECT_TRUE(run(store->flush_all(in(std::chrono::milliseconds(20000)))).empty());
  EXPECT_EQ(stored_text(first), "x");
  EXPECT_EQ(stored_text(late), "x");
}

// The last flush closes writes: later ones are refused, and one begun before (a session
// between its apply and its dirty mark) is awaited and stored.
TEST_P(ShutdownFlushTest, ClosedWritesAreRefusedAndOpenOnesAwaited) {
  make_store();
  auto open_write = new_doc();
  auto refused = new_doc();
  auto handle = run(store->get_or_load(open_write));
  ASSERT_TRUE(store->begin_write());
  store->close_writes();
  EXPECT_FALSE(store->begin_write());
  auto flushed = boost::asio::co_spawn(rt.pool, store->flush_all(in(std::chrono::milliseconds(20000))), boost::asio::use_future);
  EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  run(handle->apply_update(text_update(11, 0, "x")));
  store->mark_dirty(open_write);
  store->end_write();
  EXPECT_TRUE(flushed.get().empty());
  EXPECT_EQ(stored_text(open_write), "x");

  auto loaded = run(DocumentStore::ensure_loaded(store, refused));
  auto update = text_update(11, 0, "x");
  try {
    run(loaded.apply_update_and_broadcast(update));
    ADD_FAILURE() << "a write after the close was applied";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.kind(), ServerError::Kind::Internal);
  }
  EXPECT_FALSE(store->is_dirty(refused));
  EXPECT_EQ(text_of(run(loaded.handle->encode_full_state())), "");
}

// The end of a shutdown: a failed write is never reported as flushed, and what on_destroy
// writes after the flush is stored.
TEST_P(ShutdownFlushTest, FlushAndDestroyReportsUnwrittenDocumentsAndStoresHookWrites) {
  testing_support::LogCapture logs;
  hooked_store();
  auto failing = new_doc();
  edit(failing);
  refuse("INSERT", "doc_snapshots");
  run(flush_and_destroy(store, extensions_, std::chrono::milliseconds(600)));
  EXPECT_TRUE(logs.matching("All pending writes flushed.").empty());
  auto errors = logs.matching("ERROR tandemquill: Shutdown flush could not store 1 document(s)");
  ASSERT_EQ(errors.size(), 1u);  // named once, though the flush after the hooks failed too
  EXPECT_NE(errors.front().find(failing), std::string::npos);
  allow("doc_snapshots");

  testing_support::LogCapture clean;
  auto& again = hooked_store();
  auto written_at_destroy = new_doc();
  again.on_destroy_act = [&]() -> Task<void> { co_await edit_async(written_at_destroy); };
  run(flush_and_destroy(store, extensions_, std::chrono::seconds(20)));
  EXPECT_EQ(clean.matching("INFO tandemquill: All pending writes flushed.").size(), 1u);
  EXPECT_TRUE(clean.matching("ERROR").empty());
  EXPECT_EQ(stored_text(written_at_destroy), "x");

  // A hook that outlasts the whole limit still has its write stored, without a timeout.
  testing_support::LogCapture slow_logs;
  auto& slow = hooked_store();
  auto written_late = new_doc();
  slow.on_destroy_act = [&]() -> Task<void> {
    boost::asio::steady_timer past_the_limit(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(400));
    co_await past_the_limit.async_wait(boost::asio::use_awaitable);
    co_await edit_async(written_late);
  };
  run(flush_and_destroy(store, extensions_, std::chrono::milliseconds(300)));
  EXPECT_TRUE(slow_logs.matching("ERROR").empty());
  EXPECT_EQ(stored_text(written_late), "x");
}

TQ_DB_INSTANTIATE(StoreLoopTest);
TQ_DB_INSTANTIATE(ShutdownFlushTest);

}  // namespace
}  // namespace tandemquill::document::test
