// The flush: writing dirty documents as deltas, compactions or automatic snapshots, retention
// of old automatic snapshots, and the store loop that drives flushes and unload sweeps.
#include <algorithm>
#include <atomic>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tandemquill/db/doc_links.hpp"
#include "tandemquill/db/updates.hpp"
#include "tandemquill/db/snapshot_retention.hpp"
#include "tandemquill/db/snapshots.hpp"
#include "tandemquill/document/detail/queue.hpp"
#include "tandemquill/document/retention.hpp"
#include "tandemquill/document/store.hpp"
#include "tandemquill/extension.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/metrics.hpp"

namespace tandemquill::document {

namespace {

constexpr std::string_view kTarget = "tandemquill::document";
// Upper bound on concurrent flush workers in a pass on other databases; a pass starts fewer when
// fewer documents are dirty.
constexpr std::size_t kFlushParallelism = 16;
// SQLite takes one writer at a time: more workers would only hold database threads, which the
// readers on every client update need, while they wait their turn.
constexpr std::size_t kSqliteFlushParallelism = 4;
// Documents loaded together fall due for their automatic snapshot together; a store loop pass
// takes this many and the rest follow in the next passes, so a burst of full-state writes does
// not stall every other write behind it.
constexpr std::size_t kScheduledSnapshotsPerPass = 8;

// Takes one slot if any remain, never going below zero when several workers race. A failed
// compare_exchange_weak reloads n, so the loop retries with the current value. With 1 slot and two
// workers, one wins and the other sees 0 and gets false.
bool take_slot(std::atomic<std::size_t>& slots) {
  std::size_t n = slots.load();
  while (n > 0)
    if (slots.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

// Releases the tick gate on scope exit, including early co_return and exceptions; the lock must
// already be held when it is built.
struct TickGate {
  detail::AsyncMutex& m;
  ~TickGate() { m.unlock(); }
};

// Pauses of the shutdown flush between tries of a failed write.
constexpr std::chrono::milliseconds kFirstRetryPause{50};
// The pause doubles after each failed try up to this cap: 50, 100, 200, 400, 800, 1600, then 2000
// ms.
constexpr std::chrono::milliseconds kLastRetryPause{2000};

void warn(std::string_view format, std::string_view id, const std::exception& e) {
  // The format takes the id first and the error message second.
  log::warn(kTarget, fmt::format(fmt::runtime(format), id, e.what()));
}

// Hooks whose failure must not stop a write.
template <class Ctx>
Task<void> run_ignoring(Task<void> (extension::ExtensionManager::*hook)(const Ctx&) const,
                        const extension::ExtensionManager& ext, const Ctx& ctx) {
  // Exceptions derived from std::exception are swallowed; others still propagate.
  try {
    co_await (ext.*hook)(ctx);
  } catch (const std::exception&) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Passes

Task<void> DocumentStore::flush_loaded_documents(const config::SnapshotsConfig& snapshots) {
  // flush_pass clears each mark before writing it, and a failed write marks it again, so the next
  // tick retries.
  auto ids = dirty_.snapshot();
  co_await flush_pass(ids, snapshots, kScheduledSnapshotsPerPass);
}

// Repeats passes until nothing is dirty or retry_until passes, and returns the ids still dirty,
// sorted and each named once.
Task<std::vector<DocId>> DocumentStore::flush_all(std::chrono::steady_clock::time_point retry_until) {
  // A loop pass takes its marks before it writes; the one in progress is awaited, or its
  // documents would look clean here and be cut off mid-write when the process ends.
  co_await tick_gate_->lock();
  // Holding the tick gate keeps any store loop tick from starting while this flush runs.
  TickGate gate{*tick_gate_};
  auto snapshots = snapshots_config();
  // With interval 0, since is always at least the interval, so every dirty document with snapshots
  // enabled is due for its automatic snapshot.
  snapshots.snapshot_interval_s = 0;
  boost::asio::steady_timer pause(executor_);
  auto backoff = kFirstRetryPause;
  for (;;) {
    auto ids = dirty_.snapshot();
    // Built before flush_pass, which moves the ids out of the vector. It tells a document this
    // pass wrote and that was marked again apart from one first marked meanwhile.
    std::unordered_set<std::string> passed(ids.begin(), ids.end());
    co_await flush_pass(ids, snapshots);
    auto left = dirty_.snapshot();
    // Nothing is dirty yet, but writes begun before the close are still running and time is left.
    // The flush looks again after 5 ms (a tenth of the first pause).
    if (left.empty() && writes_closed_.load() && writes_in_flight_.load() > 0 &&
        std::chrono::steady_clock::now() < retry_until) {
      // Writes begun before the close mark their documents when they end.
      pause.expires_after(kFirstRetryPause / 10);
      boost::system::error_code ec;
      co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      continue;
    }
    if (left.empty()) co_return left;
    std::sort(left.begin(), left.end());
    left.erase(std::unique(left.begin(), left.end()), left.end());
    auto now = std::chrono::steady_clock::now();
    // Past the deadline, the remaining ids go back to the caller unwritten.
    if (now >= retry_until) co_return left;
    // Marked again after this pass wrote it: a failed write (or an edit meanwhile). Storage
    // gets a moment before the next try; marks new to this pass are written at once.
    bool failed = std::any_of(left.begin(), left.end(), [&](const std::string& id) { return passed.contains(id); });
    // Only marks new to this pass: the next pass starts without a pause.
    if (!failed) continue;
    // The pause never runs past retry_until: with 300 ms left and a backoff of 2000 ms, it waits
    // 300 ms.
    pause.expires_after(std::min<std::chrono::steady_clock::duration>(backoff, retry_until - now));
    boost::system::error_code ec;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    backoff = std::min(backoff * 2, kLastRetryPause);
  }
}

Task<void> DocumentStore::flush_pass(std::vector<std::string>& ids, const config::SnapshotsConfig& snapshots,
                                      std::size_t scheduled_snapshots) {
  if (ids.empty()) co_return;
  // Shared by every worker: next hands out item indexes, and snapshot_slots caps the scheduled
  // snapshots taken across all workers in the pass.
  struct Work {
    std::vector<std::pair<std::string, std::shared_ptr<DocHandle>>> items;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> snapshot_slots{0};
  };
  auto work = std::make_shared<Work>();
  work->snapshot_slots = scheduled_snapshots;
  work->items.reserve(ids.size());
  for (auto& id : ids) {
    // The mark goes before the write, so an edit or a failure during the write marks the document
    // again for a later pass.
    dirty_.remove(id);
    // The handle is null when the document is not loaded.
    work->items.emplace_back(std::move(id), get_loaded(id));
  }
  auto self = shared_from_this();
  auto cfg = std::make_shared<const config::SnapshotsConfig>(snapshots);
  std::vector<detail::OneShot<bool>::Receiver> done;
  // With 3 dirty documents, 3 workers start; with 40, a SQLite store starts 4 and others 16.
  std::size_t workers = std::min(db_.is_sqlite() ? kSqliteFlushParallelism : kFlushParallelism, work->items.size());
  for (std::size_t w = 0; w < workers; ++w) {
    auto [tx, rx] = detail::OneShot<bool>::make();
    done.push_back(std::move(rx));
    // Held by shared_ptr so the copyable completion lambda can own the move-only sender.
    auto finished = std::make_shared<detail::OneShot<bool>::Sender>(std::move(tx));
    auto worker = [](std::shared_ptr<DocumentStore> store, std::shared_ptr<Work> work,
                     std::shared_ptr<const config::SnapshotsConfig> cfg) -> Task<void> {
      for (;;) {
        // fetch_add hands each index to exactly one worker; a worker stops at the first index past
        // the end.
        std::size_t i = work->next.fetch_add(1);
        if (i >= work->items.size()) break;
        auto& [id, handle] = work->items[i];
        // Not loaded (its mark is consumed) or end-to-end encrypted: nothing is written.
        if (handle && !handle->e2e())
          co_await store->flush_document(id, handle, *cfg, &work->snapshot_slots);
        // Drops the pass's reference to the document as soon as the document is done, not at the
        // end of the pass.
        handle.reset();
      }
    };
    // The completion fires whether the worker returned or threw, so every wait below finishes.
    boost::asio::co_spawn(executor_, worker(self, work, cfg), [finished](std::exception_ptr) { finished->send(true); });
  }
  // The pass ends only when every worker has finished its documents.
  for (auto& rx : done) co_await rx.wait();
}

Task<void> DocumentStore::flush_document(std::string_view id_view, std::shared_ptr<DocHandle> handle,
                                         const config::SnapshotsConfig& snapshots,
                                         std::atomic<std::size_t>* snapshot_slots) {
  std::string id(id_view);
  auto keep = handle;
  // flush_lock serialises flushes of the same handle, so two writes of one document never
  // interleave.
  co_await handle->flush_lock().lock();
  try {
    // Unloaded while this flush waited: the unload wrote this state, and a later residency may
    // have written more since, which this older state must not replace.
    if (get_loaded(id) == handle) co_await flush_unlocked(id, *handle, snapshots, snapshot_slots);
  } catch (const std::exception& e) {
    warn("flush failed for {}: {}", id, e);
    // A failure outside the helpers' own handling marks the document dirty again; they mark it
    // themselves.
    mark_dirty(id);
  }
  // Reached on both paths, since the catch does not rethrow.
  handle->flush_lock().unlock();
}

Task<void> DocumentStore::flush_unlocked(const std::string& id, DocHandle& handle, const config::SnapshotsConfig& snapshots,
                                         std::atomic<std::size_t>* snapshot_slots) {
  if (!snapshots.enabled) {
    // With snapshots disabled, every flush replaces the stored updates with the full state.
    co_await compaction_flush(id, handle);
    co_return;
  }
  std::int64_t now = clock_->now_unix_secs();
  std::int64_t last = handle.last_snapshot_at();
  // A clock stepping backwards gives 0, not a negative age.
  std::int64_t since = now > last ? now - last : 0;
  auto persisted = handle.persisted();
  // last 0 means no snapshot yet, so one is due now. With interval 3600, last 1000 and now 4700,
  // since is 3700, so it is due.
  if (last == 0 || static_cast<std::uint64_t>(since) >= snapshots.snapshot_interval_s) {
    // Past this pass's share of snapshots: the delta now, the snapshot in a following pass.
    if (!persisted || !snapshot_slots || take_slot(*snapshot_slots)) {
      co_await snapshot_flush(id, handle, snapshots, now, true);
      co_return;
    }
    // last_snapshot_at is unchanged, so the document stays due and competes for a slot again next
    // pass.
    co_await delta_flush(id, handle, *persisted);
    co_return;
  }
  if (!persisted) {
    // Not due, but nothing is persisted: a full write as fallback, with no dedup check and no
    // retention.
    co_await snapshot_flush(id, handle, snapshots, now, false);
    co_return;
  }
  co_await delta_flush(id, handle, *persisted);
}

Task<void> DocumentStore::compaction_flush(const std::string& id, DocHandle& handle) {
  Delta full;
  try {
    // Encoding against the empty state vector yields the whole document.
    const std::uint8_t empty_sv[] = {0};
    full = co_await handle.encode_delta(empty_sv);
  } catch (const std::exception& e) {
    warn("encode_full_state failed for {}: {}", id, e);
    mark_dirty(id);
    co_return;
  }
  const auto& state = full.update;
  const std::int64_t now = clock_->now_unix_secs();
  extension::StoreContext ctx{id, std::nullopt, state.size(), true};
  co_await run_ignoring(&extension::ExtensionManager::on_store_document, *extensions_, ctx);
  try {
    // The stored updates are replaced by this single full state.
    co_await db_.run([&](db::Conn& c) { db::replace_updates(c, id, state, std::nullopt, now); });
  } catch (const std::exception& e) {
    warn("flush failed for {}: {}", id, e);
    mark_dirty(id);
    co_return;
  }
  // Set only after storage succeeded, so a failed write keeps the old base for the next delta.
  handle.set_persisted(std::move(full.state));
}

Task<void> DocumentStore::delta_flush(const std::string& id, DocHandle& handle, const PersistedState& persisted) {
  Delta delta;
  try {
    delta = co_await handle.encode_delta(persisted.state_vector);
  } catch (const std::exception& e) {
    warn("encode_delta failed for {}: {}", id, e);
    mark_dirty(id);
    co_return;
  }
  // Neither new content nor new deletions: storage already holds this state.
  if (delta.state == persisted || delta.update.size() < 3) co_return;
  extension::StoreContext ctx{id, std::nullopt, delta.update.size(), false};
  co_await run_ignoring(&extension::ExtensionManager::on_store_document, *extensions_, ctx);
  try {
    const std::int64_t now = clock_->now_unix_secs();
    // A successful append makes the new state the base for the next delta.
    co_await db_.run([&](db::Conn& c) { db::append_update(c, id, delta.update, now); });
  } catch (const std::exception& e) {
    warn("delta flush failed for {}: {}", id, e);
    mark_dirty(id);
    co_return;
  }
  handle.set_persisted(std::move(delta.state));
}

Task<void> DocumentStore::snapshot_flush(const std::string& id, DocHandle& handle, const config::SnapshotsConfig& snapshots,
                                         std::int64_t now, bool scheduled) {
  // The dedup check runs only for scheduled snapshots of a document already persisted.
  if (scheduled) {
    if (auto persisted = handle.persisted()) {
      try {
        auto current = co_await handle.persisted_state_now();
        // Skipped only when neither the state vector nor the delete set moved.
        if (current == *persisted) {
          // Skipping still restarts the interval, so the document is not checked again until the
          // next one passes.
          handle.set_last_snapshot_at(now);
          metrics::counter("quil_snapshot_dedup_skipped_total").increment();
          co_return;
        }
      } catch (const std::exception& e) {
        // A failed check falls through to writing the full snapshot.
        warn("state_vector dedup-check failed for {}: {}", id, e);
      }
    }
  }
  const std::string_view encode_failed =
      scheduled ? "encode_full_state failed for {}: {}" : "encode_full_state (fallback) failed for {}: {}";
  const std::string_view store_failed =
      scheduled ? "snapshot flush failed for {}: {}" : "snapshot flush (fallback) failed for {}: {}";

  Delta full;
  try {
    const std::uint8_t empty_sv[] = {0};
    full = co_await handle.encode_delta(empty_sv);
  } catch (const std::exception& e) {
    warn(encode_failed, id, e);
    mark_dirty(id);
    co_return;
  }
  std::int64_t version = 0;
  try {
    // The version is taken before storing; a failure here leaves nothing written.
    version = co_await db_.run([&](db::Conn& c) { return db::next_snapshot_version(c, id); });
  } catch (const std::exception& e) {
    warn(store_failed, id, e);
    mark_dirty(id);
    co_return;
  }
  const auto& state = full.update;
  extension::StoreContext store_ctx{id, version, state.size(), true};
  co_await run_ignoring(&extension::ExtensionManager::on_store_document, *extensions_, store_ctx);
  // References are read from the encoded state before it is stored.
  auto refs = snapshot_refs::extract_snapshot_refs(state);
  std::int64_t snapshot_id = 0;
  try {
    // Storing the snapshot also clears the updates, so the snapshot becomes the new base.
    snapshot_id = co_await db_.run([&](db::Conn& c) { return db::store_snapshot_and_clear_updates(c, id, version, state, "auto", now); });
  } catch (const std::exception& e) {
    warn(store_failed, id, e);
    mark_dirty(id);
    co_return;
  }
  metrics::counter("quil_snapshots_created_total", {{"trigger", "auto"}}).increment();
  metrics::counter("quil_snapshot_bytes_total", {{"trigger", "auto"}}).increment(state.size());
  // File references and links are recorded only once the snapshot exists; their failures are only
  // logged.
  co_await record_snapshot_files(std::move(refs.files), id, snapshot_id, version);
  co_await update_doc_links(std::move(refs.doc_links), id);
  extension::SnapshotContext snap_ctx{id, "auto", version, state.size()};
  co_await run_ignoring(&extension::ExtensionManager::on_snapshot_create, *extensions_, snap_ctx);
  // The handle is updated last, only after the snapshot was stored.
  handle.set_persisted(std::move(full.state));
  handle.set_last_snapshot_at(now);
  handle.set_last_snapshot_version(version);
  if (scheduled) co_await run_retention(id, snapshots, now);
}

Task<void> DocumentStore::run_retention(const std::string& id, const config::SnapshotsConfig& snapshots, std::int64_t now) {
  std::vector<RetentionRow> rows;
  try {
    // At most 1000 snapshots are listed and considered for pruning.
    auto listed = co_await db_.run([&](db::Conn& c) { return db::list_snapshots(c, id, 1000, 0); });
    for (auto& r : listed) rows.push_back({r.version, std::move(r.trigger), std::move(r.label), r.created_at});
  } catch (const std::exception& e) {
    warn("snapshot retention: list_snapshots failed for {}: {}", id, e);
    co_return;
  }
  auto choice = select_snapshots_to_prune(rows, now, snapshots);
  if (choice.versions.empty()) co_return;
  try {
    co_await db_.run([&](db::Conn& c) { db::delete_snapshot_versions(c, id, choice.versions); });
  } catch (const std::exception& e) {
    warn("snapshot retention delete failed for {}: {}", id, e);
    co_return;
  }
  try {
    // The sweep runs after the delete; its failure leaves the prune in place, and the metrics and
    // hook still run.
    auto swept = co_await db_.run([&](db::Conn& c) { return db::sweep_snapshot_blobs(c); });
    if (swept > 0) {
      metrics::counter("quil_snapshot_blobs_swept_total").increment(static_cast<std::uint64_t>(swept));
      log::debug(kTarget, "snapshot_blobs sweep", {{"doc_id", id}, {"swept", swept}});
    }
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("snapshot_blobs sweep failed: {}", e.what()));
  }
  auto count = choice.versions.size();
  metrics::counter("quil_snapshots_pruned_total", {{"reason", choice.reason}}).increment(count);
  // Batches of 50 or more are logged as warnings.
  if (count >= 50) {
    log::warn(kTarget, "snapshot retention pruned a large batch", {{"doc_id", id}, {"count", count}, {"reason", choice.reason}});
  } else {
    log::info(kTarget, "snapshot retention pruned", {{"doc_id", id}, {"count", count}, {"reason", choice.reason}});
  }
  extension::SnapshotPruneContext ctx{id, std::move(choice.versions), std::move(choice.reason)};
  co_await run_ignoring(&extension::ExtensionManager::on_snapshot_prune, *extensions_, ctx);
}

// ---------------------------------------------------------------------------------------------
// References of a stored snapshot

Task<void> DocumentStore::update_doc_links(std::vector<std::string> targets, std::string_view source_view) {
  std::string source(source_view);
  std::erase(targets, source);  // a document never links to itself
  try {
    auto inserted = co_await db_.run([&](db::Conn& c) { return db::replace_doc_links(c, source, targets); });
    if (inserted > 0) metrics::counter("quil_doc_links_total").increment(inserted);
  } catch (const std::exception& e) {
    warn("doc_links update failed for {}: {}", source, e);
  }
}

Task<void> DocumentStore::record_snapshot_files(std::vector<FileRef> refs, std::string_view doc_view, std::int64_t snapshot_id,
                                                std::int64_t version) {
  // With no references, no database call is made.
  if (refs.empty()) co_return;
  std::string doc(doc_view);
  try {
    std::vector<db::SnapshotFileRef> rows;
    rows.reserve(refs.size());
    for (auto& r : refs) rows.push_back({std::move(r.upload_id), std::move(r.doc_id)});
    auto inserted = co_await db_.run([&](db::Conn& c) { return db::record_snapshot_files(c, snapshot_id, rows); });
    if (inserted > 0) metrics::counter("quil_snapshot_file_refs_total").increment(inserted);
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("snapshot_files insert failed for {}/v{}: {}", doc, version, e.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// The store loop

std::uint64_t DocumentStore::ticks_per_sweep(std::uint64_t flush_interval_ms) {
  // The number of ticks spanning about 30 s, at least 1: 2000 ms gives 15, 45000 ms gives 0 and so
  // 1, and 0 is treated as 1 ms, giving 30000.
  return std::max<std::uint64_t>(1, 30000 / std::max<std::uint64_t>(1, flush_interval_ms));
}

Task<void> DocumentStore::store_loop_tick(std::uint64_t tick, std::uint64_t ticks_per_sweep,
                                          const config::SnapshotsConfig& snapshots, const std::atomic<bool>* stop) {
  co_await tick_gate_->lock();
  TickGate gate{*tick_gate_};
  // Stopped while waiting for the gate: the shutdown's flush has taken over.
  if (stop && stop->load()) co_return;
  co_await flush_loaded_documents(snapshots);
  // Checked again after the flush, so no sweep starts once stop is set.
  if (stop && stop->load()) co_return;
  // Sweeps count from tick 0: with 15 ticks per sweep, ticks 14, 29 and so on sweep.
  if ((tick + 1) % std::max<std::uint64_t>(1, ticks_per_sweep) == 0) co_await unload_sweep();
}

std::function<void()> DocumentStore::spawn_unload_sweeper(std::uint64_t flush_interval_ms) {
  struct Control {
    explicit Control(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::atomic<bool> stop{false};
  };
  auto control = std::make_shared<Control>(executor_);
  auto loop = [](std::shared_ptr<DocumentStore> self, std::shared_ptr<Control> control,
                 std::uint64_t interval_ms) -> Task<void> {
    const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(1, interval_ms));
    const std::uint64_t per_sweep = ticks_per_sweep(interval_ms);
    // The first tick fires at once.
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t tick = 0;; ++tick) {
      control->timer.expires_at(next);
      boost::system::error_code ec;
      co_await control->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (control->stop.load()) co_return;
      // Read at every tick: the section is live.
      const auto snapshots = self->snapshots_config();
      co_await self->store_loop_tick(tick, per_sweep, snapshots, &control->stop);
      if (control->stop.load()) co_return;
      // Missed ticks are skipped, not made up.
      next += interval;
      auto now = std::chrono::steady_clock::now();
      // With interval 1000, next 5000 and now 7300, next gains (2300/1000 + 1) × 1000 = 3000 and
      // becomes 8000.
      if (next <= now) next += ((now - next) / interval + 1) * interval;
    }
  };
  // The detached loop holds a shared_ptr to the store until it stops.
  boost::asio::co_spawn(executor_, loop(shared_from_this(), control, flush_interval_ms), boost::asio::detached);
  // The returned function stops the loop: a waiting timer is woken at once, and a tick in progress
  // checks the flag between its steps.
  return [control] {
    control->stop.store(true);
    // The cancel is posted to the timer's executor instead of running on the caller's thread.
    boost::asio::post(control->timer.get_executor(), [control] { control->timer.cancel(); });
  };
}

}  // namespace tandemquill::document
