// Unloading: the sweep of idle documents and documents whose actor died, and unload on request.
// Under the id's gate the document leaves the registry, its actor is retired (later writes go to
// a fresh load, which waits for the gate) and the retired state is written when storage lacks it,
// so no write that raced the unload is lost.
#include "tandemquill/db/snapshots.hpp"
#include "tandemquill/db/updates.hpp"
#include "tandemquill/document/detail/queue.hpp"
#include "tandemquill/document/detail/transition.hpp"
#include "tandemquill/document/store.hpp"
#include "tandemquill/extension.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/metrics.hpp"

namespace tandemquill::document {

namespace {
constexpr std::string_view kTarget = "tandemquill::document";
}

Task<bool> DocumentStore::write_unload_state(const std::string& id, Delta& last) {
  const auto& state = last.update;
  const std::int64_t now = clock_->now_unix_secs();
  if (!snapshots_config().enabled) {
    // Loads without snapshots read only the update log, so the state replaces the log.
    try {
      co_await db_.run([&](db::Conn& c) { db::replace_updates(c, id, state, std::nullopt, now); });
    } catch (const std::exception& e) {
      log::warn(kTarget, fmt::format("flush before unload failed for {}: {}, skipping unload", id, e.what()));
      co_return false;
    }
    co_return true;
  }
  auto refs = snapshot_refs::extract_snapshot_refs(state);
  std::int64_t version = 0;
  std::int64_t snapshot_id = 0;
  try {
    version = co_await db_.run([&](db::Conn& c) { return db::next_snapshot_version(c, id); });
    snapshot_id = co_await db_.run([&](db::Conn& c) { return db::store_snapshot_and_clear_updates(c, id, version, state, "unload", now); });
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("flush before unload failed for {}: {}, skipping unload", id, e.what()));
    co_return false;
  }
  metrics::counter("quil_snapshots_created_total", {{"trigger", "unload"}}).increment();
  metrics::counter("quil_snapshot_bytes_total", {{"trigger", "unload"}}).increment(state.size());
  co_await record_snapshot_files(std::move(refs.files), id, snapshot_id, version);
  co_await update_doc_links(std::move(refs.doc_links), id);
  co_return true;
}

// Retires the actor and writes its state unless storage already holds it. False when the
// write failed: the actor takes writes again and the document must stay.
Task<bool> DocumentStore::retire_for_unload(const std::string& id, DocHandle& handle) {
  co_await handle.flush_lock().lock();
  struct Unlock {
    DocHandle& h;
    ~Unlock() { h.flush_lock().unlock(); }
  } unlock{handle};

  Delta last;
  try {
    last = co_await handle.retire();
  } catch (const std::exception& e) {
    if (handle.actor_finished()) {
      dirty_.remove(id);  // its unwritten changes died with it
      co_return true;
    }
    log::warn(kTarget, fmt::format("flush before unload encode failed for {}: {}, skipping unload", id, e.what()));
    co_return false;
  }
  // The mark may lag a write the retired state already holds, so the state itself decides.
  bool marked = dirty_.remove(id);
  if (handle.e2e()) co_return true;
  auto persisted = handle.persisted();
  if (!marked && persisted && *persisted == last.state) co_return true;
  if (co_await write_unload_state(id, last)) {
    handle.set_persisted(std::move(last.state));
    co_return true;
  }
  mark_dirty(id);
  try {
    co_await handle.resume();
  } catch (const std::exception&) {
  }
  co_return false;
}

bool DocumentStore::idle_for_unload(const DocHandle& h, std::int64_t now) const {
  std::int64_t last = h.last_activity();
  std::uint64_t idle = now > last ? static_cast<std::uint64_t>(now - last) : 0;
  return h.subscriber_count() == 0 && idle >= unload_unused_after_s();
}

Task<void> DocumentStore::unload_entry(const std::string& id, std::optional<std::int64_t> sweep_now) {
  auto transition = co_await detail::Transition::enter(gates_, id);
  auto found = docs_.get(id);
  if (!found) co_return;
  auto handle = std::move(*found);
  const bool dead = handle->actor_finished();
  // Someone attached or wrote between the sweep's choice and now: it stays.
  if (sweep_now && !dead && !idle_for_unload(*handle, *sweep_now)) co_return;
  docs_.remove_if_same(id, handle);
  if (dead) {
    dirty_.remove(id);
  } else if (!co_await retire_for_unload(id, *handle)) {
    docs_.insert_if_absent(id, handle);  // nobody else registers while the gate is held
    co_return;
  }
  // The hook may load the document again.
  transition.reset();
  if (sweep_now) log::debug(kTarget, fmt::format("unloading inactive document: {}", id));
  try {
    extension::UnloadContext ctx{id};
    co_await extensions_->after_unload_document(ctx);
  } catch (const std::exception&) {
  }
}

Task<void> DocumentStore::unload(std::string_view id_view) {
  std::string id(id_view);
  co_await unload_entry(id, std::nullopt);
}

Task<void> DocumentStore::unload_sweep() {
  broadcasts_.remove_where(
      [&](const std::string& id, const BroadcastSender& tx) { return tx.receiver_count() == 0 && !docs_.contains(id); });
  if (unload_unused_after_s() == 0) co_return;

  const std::int64_t now = clock_->now_unix_secs();
  std::size_t active = 0;
  std::vector<std::string> candidates;
  docs_.for_each([&](const std::string& id, const std::shared_ptr<DocHandle>& h) {
    ++active;
    if (h->actor_finished()) {
      log::warn(kTarget, fmt::format("document {} has dead actor, force-unloading", id));
      candidates.push_back(id);
    } else if (idle_for_unload(*h, now)) {
      candidates.push_back(id);
    }
  });
  if (candidates.empty()) co_return;
  log::debug(kTarget, fmt::format("document store: {} active docs, unloading {} inactive/dead", active, candidates.size()));
  for (const auto& id : candidates) co_await unload_entry(id, now);
}

}  // namespace tandemquill::document
