/*
 * Holds the out-of-line members of DocumentStore that need no coroutine work: building the store,
 * the one-slot query router, registry lookups, the write admission that shutdown closes, and live
 * reloading of settings. Settings read on hot paths are atomics; the [snapshots] section is
 * swapped as a whole behind a mutex, so readers get one consistent copy. ensure_loaded packages
 * get_or_load's handle with the store that owns it.
 */
#include "tandemquill/document/store.hpp"

#include "crdt/lib0.hpp"
#include "tandemquill/document/detail/queue.hpp"
#include "tandemquill/extension.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::document {

bool has_reserved_stateless_prefix(std::string_view payload) {
  return payload.starts_with("rpc:v1:") || payload.starts_with("query:v1:");
}

std::string new_uuid_string() { return types::Uuid::v7().to_string(); }

std::shared_ptr<DocumentStore> DocumentStore::create(db::Db db, config::ServerConfig server, config::SnapshotsConfig snapshots,
                                                     std::shared_ptr<const extension::ExtensionManager> extensions,
                                                     boost::asio::any_io_executor executor, std::shared_ptr<const Clock> clock) {
  // The Private tag lets make_shared reach the public constructor while outside code cannot name
  // it, so every store is owned by a shared_ptr, which enable_shared_from_this and ensure_loaded
  // rely on.
  return std::make_shared<DocumentStore>(Private{}, std::move(db), std::move(server), std::move(snapshots), std::move(extensions),
                                         std::move(executor), std::move(clock));
}

// batch_limit_ and unload_after_s_ read server_, which works only because server_ is declared
// before them. A null extension manager or clock is replaced here, so extensions() and clock()
// dereference without checks.
DocumentStore::DocumentStore(Private, db::Db db, config::ServerConfig server, config::SnapshotsConfig snapshots,
                             std::shared_ptr<const extension::ExtensionManager> extensions, boost::asio::any_io_executor executor,
                             std::shared_ptr<const Clock> clock)
    : db_(std::move(db)),
      server_(std::move(server)),
      batch_limit_(std::make_shared<std::atomic<std::size_t>>(static_cast<std::size_t>(server_.update_batch_limit))),
      unload_after_s_(server_.unload_unused_after_s),
      snapshots_(std::make_shared<const config::SnapshotsConfig>(std::move(snapshots))),
      extensions_(extensions ? std::move(extensions) : std::make_shared<const extension::ExtensionManager>()),
      executor_(std::move(executor)),
      clock_(clock ? std::move(clock) : system_clock()),
      tick_gate_(std::make_unique<detail::AsyncMutex>()) {}

DocumentStore::~DocumentStore() = default;

void DocumentStore::set_query_router(std::shared_ptr<query::QueryRouter> router) {
  std::lock_guard lock(router_m_);
  // A null router given first leaves the slot empty, so a later call can still fill it.
  if (!query_router_) query_router_ = std::move(router);
}

std::shared_ptr<query::QueryRouter> DocumentStore::query_router() const {
  std::lock_guard lock(router_m_);
  // Returns a copy of the pointer, so the caller keeps the router alive after the lock is
  // released.
  return query_router_;
}

std::shared_ptr<DocHandle> DocumentStore::get_loaded(std::string_view id) const {
  auto h = docs_.get(id);
  return h ? std::move(*h) : nullptr;
}

BroadcastSender DocumentStore::broadcast_entry(std::string_view id) {
  // The channel's capacity comes from the configuration as built, not from apply_live_settings.
  return broadcasts_.get_or_insert(id, [&] { return BroadcastSender::make(server_.broadcast_capacity); });
}

std::shared_ptr<DocHandle> DocumentStore::loaded_entry_or_insert(std::string_view id, std::shared_ptr<DocHandle> handle) {
  return docs_.insert_if_absent(id, std::move(handle));
}

ActorSettings DocumentStore::actor_settings() const {
  // The queue capacity is fixed at build time, but the batch limit is the live value when this is
  // called.
  return ActorSettings{static_cast<std::size_t>(server_.actor_queue_capacity), update_batch_limit()};
}

bool DocumentStore::begin_write() {
  // Sequentially consistent on both sides: a write that passed this check is seen in flight
  // by a flush that closed writes before checking.
  writes_in_flight_.fetch_add(1);
  if (!writes_closed_.load()) return true;
  // Undoing the count on refusal keeps flush_all from waiting on a write that never ran.
  writes_in_flight_.fetch_sub(1);
  return false;
}

DocumentStore::WriteTicket::WriteTicket(DocumentStore& s) : store(s) {
  // Throwing means the destructor never runs, so end_write is not called for a refused write;
  // begin_write has already undone its count.
  if (!store.begin_write()) throw ServerError::internal("the server is shutting down: the write was not applied");
}

void DocumentStore::apply_live_settings(const config::ServerConfig& server, const config::SnapshotsConfig& snapshots) {
  // Relaxed ordering suffices: the header only asks that these take effect from the next batch or
  // sweep.
  batch_limit_->store(static_cast<std::size_t>(server.update_batch_limit), std::memory_order_relaxed);
  unload_after_s_.store(server.unload_unused_after_s, std::memory_order_relaxed);
  // The copy is made before the lock is taken, so the critical section is only the pointer swap.
  auto next = std::make_shared<const config::SnapshotsConfig>(snapshots);
  std::lock_guard lock(snapshots_m_);
  snapshots_ = std::move(next);
}

config::SnapshotsConfig DocumentStore::snapshots_config() const {
  std::lock_guard lock(snapshots_m_);
  // Returns a copy, so callers never hold the lock or the shared pointer across an await.
  return *snapshots_;
}

// The store is taken by value so the coroutine frame keeps it alive while suspended. The id view
// is copied only after the load finishes, so it must stay valid until then.
Task<LoadedDocument> DocumentStore::ensure_loaded(std::shared_ptr<DocumentStore> store, std::string_view id) {
  auto handle = co_await store->get_or_load(id);
  co_return LoadedDocument{std::string(id), std::move(handle), std::move(store)};
}

}  // namespace tandemquill::document
