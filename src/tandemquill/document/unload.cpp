// Unloading: the sweep of idle documents and documents whose actor died, and unload on request.
// A document leaves the registry first; its dirty mark is then checked again and written
// through the handle still held, so a write that raced the decision is not lost.
#include "tandemquill/db/snapshots.hpp"
#include "tandemquill/document/detail/queue.hpp"
#include "tandemquill/document/store.hpp"
#include "tandemquill/extension.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/metrics.hpp"

namespace tandemquill::document {

namespace {
constexpr std::string_view kTarget = "tandemquill::document";
}

Task<bool> DocumentStore::write_unload_snapshot(const std::string& id, DocHandle& handle) {
  co_await handle.flush_lock().lock();
  struct Unlock {
    DocHandle& h;
    ~Unlock() { h.flush_lock().unlock(); }
  } unlock{handle};

  Bytes state;
  try {
    state = co_await handle.encode_full_state();
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("flush before unload encode failed for {}: {}, skipping unload", id, e.what()));
    co_return false;
  }
  auto refs = snapshot_refs::extract_snapshot_refs(state);
  std::int64_t version = 0;
  std::int64_t snapshot_id = 0;
  try {
    version = co_await db_.run([&](db::Conn& c) { return db::next_snapshot_version(c, id); });
    snapshot_id = co_await db_.run([&](db::Conn& c) { return db::store_snapshot_and_clear_updates(c, id, version, state, "unload"); });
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

// Puts a handle back after a failed unload. If another load registered the document in the
// meantime, the old actor's state is merged into it, so nothing applied there is lost.
Task<void> DocumentStore::reinstate(const std::string& id, std::shared_ptr<DocHandle> handle) {
  auto registered = loaded_entry_or_insert(id, handle);
  if (registered == handle) co_return;
  try {
    auto state = co_await handle->encode_full_state();
    co_await registered->apply_update(state);
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("merge after failed unload failed for {}: {}", id, e.what()));
  }
}

Task<void> DocumentStore::unload_removed(const std::string& id, std::shared_ptr<DocHandle> handle) {
  if (handle->actor_finished()) {
    // Its unwritten changes died with the actor; it is dropped once instead of every tick.
    dirty_.remove(id);
  } else {
    // Writes that slipped in before the removal are written now.
    for (int round = 0; round < 3 && dirty_.remove(id); ++round) {
      if (handle->e2e()) break;
      if (!co_await write_unload_snapshot(id, *handle)) {
        mark_dirty(id);
        co_await reinstate(id, std::move(handle));
        co_return;
      }
    }
  }
  log::debug(kTarget, fmt::format("unloading inactive document: {}", id));
  try {
    extension::UnloadContext ctx{id};
    co_await extensions_->after_unload_document(ctx);
  } catch (const std::exception&) {
  }
}

Task<void> DocumentStore::unload(std::string_view id_view) {
  std::string id(id_view);
  auto handle = docs_.remove(id);
  if (!handle) co_return;
  co_await unload_removed(id, std::move(*handle));
}

Task<void> DocumentStore::unload_sweep() {
  broadcasts_.remove_where(
      [&](const std::string& id, const BroadcastSender& tx) { return tx.receiver_count() == 0 && !docs_.contains(id); });
  const std::uint64_t unload_after = server_.unload_unused_after_s;
  if (unload_after == 0) co_return;

  const std::int64_t now = clock_->now_unix_secs();
  auto idle_long_enough = [&](const DocHandle& h) {
    std::int64_t last = h.last_activity();
    std::uint64_t idle = now > last ? static_cast<std::uint64_t>(now - last) : 0;
    return h.subscriber_count() == 0 && idle >= unload_after;
  };
  std::size_t active = 0;
  std::vector<std::string> candidates;
  docs_.for_each([&](const std::string& id, const std::shared_ptr<DocHandle>& h) {
    ++active;
    if (h->actor_finished()) {
      log::warn(kTarget, fmt::format("document {} has dead actor, force-unloading", id));
      candidates.push_back(id);
    } else if (idle_long_enough(*h)) {
      candidates.push_back(id);
    }
  });
  if (candidates.empty()) co_return;
  log::debug(kTarget, fmt::format("document store: {} active docs, unloading {} inactive/dead", active, candidates.size()));

  for (const auto& id : candidates) {
    auto removed = docs_.remove(id);
    if (!removed) continue;
    auto handle = std::move(*removed);
    // Someone attached or wrote between the choice and the removal: it stays.
    if (!handle->actor_finished() && !idle_long_enough(*handle)) {
      co_await reinstate(id, std::move(handle));
      continue;
    }
    co_await unload_removed(id, std::move(handle));
  }
}

}  // namespace tandemquill::document
