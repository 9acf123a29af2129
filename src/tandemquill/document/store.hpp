// DocumentStore: the registry of documents held in memory, shared by everything that touches
// documents. It loads documents into actors (get_or_load), remembers which changed (the dirty
// set), writes them from one store loop (deltas, automatic snapshots, retention), unloads idle
// ones, creates and deletes documents and sends server-side frames to their clients.
//
// Coroutine APIs take ids as string_view: a std::string temporary inside a co_await
// expression is unsafe with g++ 12.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tandemquill/config.hpp"
#include "tandemquill/db/db.hpp"
#include "tandemquill/document/clock.hpp"
#include "tandemquill/document/handle.hpp"
#include "tandemquill/document/sharded_map.hpp"
#include "tandemquill/snapshot_refs.hpp"

namespace tandemquill::extension {
class ExtensionManager;
}
namespace tandemquill::query {
class QueryRouter;
}

namespace tandemquill::document {

using snapshot_refs::FileRef;

class DocumentStore;

// A loaded document with its store, as ensure_loaded returns it.
struct LoadedDocument {
  DocId doc_id;
  std::shared_ptr<DocHandle> handle;
  std::shared_ptr<DocumentStore> store;

  // Applies a server-made update, marks the document dirty and publishes it to every
  // subscriber as a sync update. No size check, no permission check, no update hooks.
  Task<void> apply_update_and_broadcast(ByteView update) const;
};

// Who sends a stateless message. Only the server's own RPC and live-query brokers skip the
// before_broadcast_stateless hooks; the payload's bytes never decide that.
enum class StatelessSender : std::uint8_t { other, internal_broker };

// "rpc:v1:" and "query:v1:" belong to the internal brokers; outside senders must not use them.
bool has_reserved_stateless_prefix(std::string_view payload);

// The identifier of every new document and upload: a v7 UUID as lower-case hyphenated text.
std::string new_uuid_string();

// The canonical lower-case form of an id that is a UUID; other ids unchanged.
std::string canonical_doc_id(std::string_view id);

class DocumentStore : public std::enable_shared_from_this<DocumentStore> {
  struct Private {};

 public:
  static std::shared_ptr<DocumentStore> create(db::Db db, config::ServerConfig server, config::SnapshotsConfig snapshots,
                                               std::shared_ptr<const extension::ExtensionManager> extensions,
                                               boost::asio::any_io_executor executor,
                                               std::shared_ptr<const Clock> clock = system_clock());
  DocumentStore(Private, db::Db db, config::ServerConfig server, config::SnapshotsConfig snapshots,
                std::shared_ptr<const extension::ExtensionManager> extensions, boost::asio::any_io_executor executor,
                std::shared_ptr<const Clock> clock);
  DocumentStore(const DocumentStore&) = delete;
  DocumentStore& operator=(const DocumentStore&) = delete;
  ~DocumentStore();

  const db::Db& db() const { return db_; }
  // The [server] section as built. The live keys the store uses are read through
  // update_batch_limit() and unload_unused_after_s().
  const config::ServerConfig& server_config() const { return server_; }
  std::size_t update_batch_limit() const { return batch_limit_->load(std::memory_order_relaxed); }
  std::uint64_t unload_unused_after_s() const { return unload_after_s_.load(std::memory_order_relaxed); }
  // Takes the runtime-changeable keys of a newly published configuration: the batch limit
  // from the next batch of every document on, the idle time from the next sweep on, the
  // [snapshots] section from the next flush pass, load or unload on.
  void apply_live_settings(const config::ServerConfig& server, const config::SnapshotsConfig& snapshots);
  // The [snapshots] section in force.
  config::SnapshotsConfig snapshots_config() const;
  const extension::ExtensionManager& extensions() const { return *extensions_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const Clock& clock() const { return *clock_; }

  // Set once; a second router is ignored.
  void set_query_router(std::shared_ptr<query::QueryRouter> router);
  std::shared_ptr<query::QueryRouter> query_router() const;

  // --- registry ---
  std::size_t loaded_count() const { return docs_.size(); }
  std::vector<DocId> loaded_ids() const { return docs_.keys(); }
  // The resident handle, or null; never loads.
  std::shared_ptr<DocHandle> get_loaded(std::string_view id) const;
  // True when the id was already marked.
  bool mark_dirty(std::string_view id) { return dirty_.insert(id); }
  // A write that is to be stored brackets its apply and its dirty mark with these. Once
  // close_writes() ran, begin_write() refuses (false) and flush_all waits for the writes
  // begun before, so nothing it did not store is applied afterwards.
  bool begin_write();
  void end_write() { writes_in_flight_.fetch_sub(1); }
  // The end of a shutdown: later writes are refused.
  void close_writes() { writes_closed_.store(true); }
  bool is_dirty(std::string_view id) const { return dirty_.contains(id); }
  std::size_t dirty_count() const { return dirty_.size(); }
  // A sender of the document's broadcast channel, made on first use; outlives unloads.
  BroadcastSender broadcast_entry(std::string_view id);
  bool has_broadcast_entry(std::string_view id) const { return broadcasts_.contains(id); }
  // Registers the handle unless another is registered already; returns the registered one.
  std::shared_ptr<DocHandle> loaded_entry_or_insert(std::string_view id, std::shared_ptr<DocHandle> handle);
  ActorSettings actor_settings() const;

  // --- loading ---
  // The resident handle, or the document read from storage into a new actor between the
  // load hooks. An id without a documents row is NotFound "document {id} not found".
  Task<std::shared_ptr<DocHandle>> get_or_load(std::string_view id);
  static Task<LoadedDocument> ensure_loaded(std::shared_ptr<DocumentStore> store, std::string_view id);

  // --- persistence ---
  // One pass over the dirty documents, at most 16 at a time (4 on SQLite), with at most 8
  // automatic snapshots; documents due beyond those take theirs in a following pass.
  Task<void> flush_loaded_documents(const config::SnapshotsConfig& snapshots);
  // Shutdown's flush: every dirty document is due for a snapshot. It first waits for the store
  // loop's tick in progress, whose pass may hold marks it has not written yet, then runs passes
  // until nothing is dirty: documents marked during a pass get the next one, and failed writes
  // are tried again after a pause until `retry_until`. Returns the documents still unwritten
  // (sorted); with the default, after one pass.
  Task<std::vector<DocId>> flush_all(std::chrono::steady_clock::time_point retry_until = {});
  // Writes one document (delta, compaction or automatic snapshot); never throws.
  // With `snapshot_slots`, a due automatic snapshot takes one slot, or waits for a later pass
  // (writing the delta now) when none is left.
  Task<void> flush_document(std::string_view id, std::shared_ptr<DocHandle> handle, const config::SnapshotsConfig& snapshots,
                            std::atomic<std::size_t>* snapshot_slots = nullptr);
  // Starts the store loop: a flush pass every interval, the unload sweep about every 30 s.
  // The returned function stops it once the pass or sweep in progress has ended; flush_all
  // waits for that end.
  std::function<void()> spawn_unload_sweeper(std::uint64_t flush_interval_ms);
  // Ticks of the loop from one unload sweep to the next.
  static std::uint64_t ticks_per_sweep(std::uint64_t flush_interval_ms);
  // One tick of the loop, counted from 0: the flush pass, then the sweep when one is due and
  // `stop` (when given) is not set. Ticks and flush_all run one at a time.
  Task<void> store_loop_tick(std::uint64_t tick, std::uint64_t ticks_per_sweep, const config::SnapshotsConfig& snapshots,
                             const std::atomic<bool>* stop = nullptr);
  Task<void> unload_sweep();
  // Takes the document out of memory, writing it first when storage lacks its state. A writer
  // still holding the handle reaches the document as loaded again.
  Task<void> unload(std::string_view id);

  // --- references of stored snapshots (best effort: failures are logged) ---
  Task<void> update_doc_links(std::vector<std::string> targets, std::string_view source);
  Task<void> record_snapshot_files(std::vector<FileRef> refs, std::string_view doc_id, std::int64_t snapshot_id,
                                   std::int64_t version);

  // --- creation and deletion ---
  Task<DocRecord> create_document(std::string_view id, std::optional<std::string> owner);
  // The row and whether this call inserted it.
  Task<DocRecord> create_child(std::string_view parent, std::string_view child, std::optional<std::string> doc_type,
                               std::optional<std::string> label);
  // Deletes the rows of the document and its subtree, then tells the loaded ones' clients
  // "doc_deleted" and drops them from memory without writing. The root document is refused
  // (InvalidInput), in any spelling, before anything is touched.
  Task<void> delete_document(std::string_view id);
  Task<bool> exists(std::string_view id);
  Task<std::optional<DocRecord>> get_document_row(std::string_view id);

  // --- server-side frames ---
  Task<void> broadcast_stateless(std::string_view id, std::string_view payload,
                                 StatelessSender sender = StatelessSender::other);
  Task<void> send_stateless_to_users(std::string_view id, std::span<const std::string> keys, std::string_view payload,
                                     StatelessSender sender = StatelessSender::other);
  Task<void> send_stateless_to_session(std::string_view id, std::string_view payload, SessionId session,
                                       StatelessSender sender = StatelessSender::other);

  // --- transactions inside the actor ---
  // The update the callable produced; the write is marked dirty and published. A callable
  // that fails after changing the document still has its change marked and published.
  template <class F>
  Task<Bytes> transact_write(std::string_view id, F&& f) {
    WriteTicket ticket(*this);
    auto handle = co_await get_or_load(id);
    auto outcome = co_await handle->transact_write_outcome(WriteFn(f));
    publish_write(*handle, outcome);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.update);
  }
  // A change already applied in the document's actor: marks it dirty and sends it to every
  // subscriber as a sync update.
  void publish_update(const DocHandle& handle, ByteView update);
  template <class T, class F>
  Task<T> transact_read(std::string_view id, F&& f) {
    auto handle = co_await get_or_load(id);
    co_return co_await handle->template transact_read<T>(f);
  }

  // Holds a write open for its scope; refused once writes are closed.
  struct WriteTicket {
    explicit WriteTicket(DocumentStore& s);
    ~WriteTicket() { store.end_write(); }
    WriteTicket(const WriteTicket&) = delete;
    WriteTicket& operator=(const WriteTicket&) = delete;
    DocumentStore& store;
  };

 private:
  friend struct LoadedDocument;
  void publish_write(const DocHandle& handle, const WriteOutcome& outcome);
  Task<std::shared_ptr<DocHandle>> load(std::string id);
  Task<void> flush_pass(std::vector<std::string>& ids, const config::SnapshotsConfig& snapshots,
                        std::size_t scheduled_snapshots = SIZE_MAX);
  Task<void> flush_unlocked(const std::string& id, DocHandle& handle, const config::SnapshotsConfig& snapshots,
                            std::atomic<std::size_t>* snapshot_slots);
  Task<void> compaction_flush(const std::string& id, DocHandle& handle);
  Task<void> delta_flush(const std::string& id, DocHandle& handle, const PersistedState& persisted);
  Task<void> snapshot_flush(const std::string& id, DocHandle& handle, const config::SnapshotsConfig& snapshots,
                            std::int64_t now, bool scheduled);
  Task<void> run_retention(const std::string& id, const config::SnapshotsConfig& snapshots, std::int64_t now);
  Task<bool> write_unload_state(const std::string& id, Delta& last);
  Task<bool> retire_for_unload(const std::string& id, DocHandle& handle);
  bool idle_for_unload(const DocHandle& h, std::int64_t now) const;
  // Unloads the registered document; with the sweep's time, only while it is still idle.
  Task<void> unload_entry(const std::string& id, std::optional<std::int64_t> sweep_now);
  using DeliverFn = FnRef<void(DocHandle&, const Frame&)>;
  Task<void> stateless(std::string_view id, std::string_view payload, StatelessSender sender,
                       std::optional<std::vector<std::string>>& targets, DeliverFn deliver);

  db::Db db_;
  config::ServerConfig server_;
  std::shared_ptr<std::atomic<std::size_t>> batch_limit_;  // shared with every actor
  std::atomic<std::uint64_t> unload_after_s_;
  mutable std::mutex snapshots_m_;
  std::shared_ptr<const config::SnapshotsConfig> snapshots_;
  std::shared_ptr<const extension::ExtensionManager> extensions_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const Clock> clock_;

  ShardedMap<std::shared_ptr<DocHandle>> docs_;
  ShardedMap<BroadcastSender> broadcasts_;
  ShardedSet<> dirty_;
  // One load or unload per id at a time.
  ShardedMap<std::shared_ptr<detail::AsyncMutex>> gates_;
  std::atomic<bool> writes_closed_{false};
  std::atomic<std::int64_t> writes_in_flight_{0};
  // Held by a loop tick and by flush_all.
  std::unique_ptr<detail::AsyncMutex> tick_gate_;

  mutable std::mutex router_m_;
  std::shared_ptr<query::QueryRouter> query_router_;
};

}  // namespace tandemquill::document
