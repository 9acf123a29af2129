// DocHandle: the shared state of one loaded document. Its actor task owns the CRDT document
// and is the only code that touches it; everything else sends commands on the actor's bounded
// queue and awaits a one-shot reply. The handle also carries the document's broadcast sender,
// its collaboration sessions and the bookkeeping of the flush.
//
// Dropping the last reference to a handle aborts its actor (queued commands are dropped). A
// closed queue or a lost reply is ServerError::internal("document actor died"), never a hang.
//
// An unload or a deletion retires the actor: it keeps answering reads with its last state, and
// a write sent to it afterwards goes to the document as the store holds it now (loaded again
// when needed), so a writer still holding the old handle never loses an edit.
#pragma once

#include <any>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tandemquill/document/channels.hpp"
#include "tandemquill/document/clock.hpp"
#include "tandemquill/server_error.hpp"
#include "tandemquill/types.hpp"

namespace crdt {
class Doc;
class ReadTxn;
class WriteTxn;
}  // namespace crdt

namespace tandemquill::document {

class DocumentStore;

template <class T = void>
using Task = boost::asio::awaitable<T>;

using types::DocId;
using ByteView = std::span<const std::uint8_t>;

// Number of one authenticated document session of a collaboration connection.
using SessionId = std::uint64_t;

// A loaded document's record: the fields of its documents row and, from create_child only,
// whether that call inserted the row.
struct DocRecord {
  DocId id;
  std::optional<std::string> parent_id;
  std::optional<std::string> doc_type;
  std::optional<std::string> label;
  std::optional<std::string> public_access;
  std::optional<std::string> description;
  std::optional<std::string> owner_id;
  std::optional<std::string> kind;
  bool inserted = false;
  bool operator==(const DocRecord&) const = default;
};

// A non-owning reference to a callable, trivially destructible. The callable must outlive
// the call; awaiting the operation that takes it guarantees that. Owning closures are refused
// (g++ 12 destroys closure temporaries inside co_await expressions twice).
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
  FnRef(F&& f) noexcept  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return std::invoke(*static_cast<std::remove_reference_t<F>*>(o), std::forward<A>(a)...); }) {
    static_assert(std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
                  "capture by reference ([&]); g++ 12 destroys closure temporaries in co_await twice");
  }
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// A write callable fails by throwing ServerError; what it changed before stays committed.
using WriteFn = FnRef<void(crdt::Doc&, crdt::WriteTxn&)>;
using ReadFn = FnRef<std::any(const crdt::Doc&, const crdt::ReadTxn&)>;

// What storage holds of a document, as far as the flush knows: the state vector and the
// delete set (v1 encodings). Deletions do not move the state vector, so both are compared.
struct PersistedState {
  Bytes state_vector;
  Bytes delete_set;
  bool operator==(const PersistedState&) const = default;
};

struct Delta {
  Bytes update;          // everything beyond the given state vector
  PersistedState state;  // the document's own state, from the same read
};

// The result of a write transaction whether or not its callable failed.
struct WriteOutcome {
  Bytes update;                // against the state before the write; empty when none was made
  bool changed = false;        // the transaction changed the document
  std::exception_ptr error;    // the callable's failure
};

// What the actor does around one client update besides applying it. Options are read by the
// actor while the caller awaits the reply.
struct UpdateOptions {
  // Refuses the update, changing nothing, when the whole document would then encode to more
  // bytes; 0 is no limit. Exact: measured on the state the update meets in its batch.
  std::uint64_t size_limit = 0;
  // Published on the broadcast channel once applied, so subscribers see updates in the order
  // they were applied; with `publish_unchanged` false only when the update changed something.
  Frame publish;
  bool publish_unchanged = true;
};

struct ActorSettings {
  std::size_t queue_capacity = 1024;
  std::size_t batch_limit = 100;
};

// A batch limit read at every batch, so a runtime change reaches documents already loaded.
using LiveBatchLimit = std::shared_ptr<const std::atomic<std::size_t>>;

namespace detail {
struct ActorCore;
class AsyncMutex;
}  // namespace detail

class DocHandle {
 public:
  // Starts the actor on `executor` with `doc` (a fresh default document when null). With
  // `live_batch_limit` the actor reads its limit there instead of `settings.batch_limit`.
  static std::shared_ptr<DocHandle> spawn(DocRecord record, std::unique_ptr<crdt::Doc> doc,
                                          const ActorSettings& settings, bool e2e, BroadcastSender broadcast,
                                          boost::asio::any_io_executor executor,
                                          std::shared_ptr<const Clock> clock = system_clock(),
                                          LiveBatchLimit live_batch_limit = nullptr);
  DocHandle(const DocHandle&) = delete;
  DocHandle& operator=(const DocHandle&) = delete;
  ~DocHandle();

  const DocRecord& record() const { return record_; }
  const DocId& id() const { return record_.id; }
  bool e2e() const { return e2e_; }

  // --- commands (any task, concurrently) ---
  Task<Bytes> state_vector();                 // touches
  Task<void> apply_update(ByteView update);   // touches
  // True when the update changed the document. An oversized update is QuotaExceeded
  // "document {id} exceeds size limit ({size} > {limit} bytes)".
  Task<bool> apply_update(ByteView update, const UpdateOptions& options);  // touches
  Task<Bytes> encode_diff(ByteView state_vector);
  Task<Bytes> encode_full_state();
  Task<std::size_t> full_state_size();        // 0 on any error
  Task<Delta> encode_delta(ByteView state_vector);
  Task<PersistedState> persisted_state_now();
  Task<WriteOutcome> transact_write_outcome(WriteFn fn);  // touches

  // The update the callable produced; its failure is rethrown.
  template <class F>
  Task<Bytes> transact_write(F&& f) {
    auto outcome = co_await transact_write_outcome(WriteFn(f));
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.update);
  }
  Task<std::any> transact_read_any(ReadFn fn);  // touches
  // The callable's value; a boxed value of another type than T is
  // ServerError::internal("transact_read: type mismatch").
  template <class T, class F>
  Task<T> transact_read(F&& f) {
    auto boxed = [&f](const crdt::Doc& d, const crdt::ReadTxn& t) -> std::any { return std::any(f(d, t)); };
    std::any value = co_await transact_read_any(ReadFn(boxed));
    if (auto* v = std::any_cast<T>(&value)) co_return std::move(*v);
    throw ServerError::internal("transact_read: type mismatch");
  }

  // --- retirement (the store's unload and deletion) ---
  // The final state; from here on writes are passed on to the store's current handle.
  Task<Delta> retire();
  // Retires without encoding the state.
  Task<void> retire_discarding();
  // Takes writes again after a failed unload.
  Task<void> resume();
  // The store that writes on a retired actor are passed to.
  void set_store(std::weak_ptr<DocumentStore> store) { store_ = std::move(store); }

  // --- activity and actor state ---
  void touch();
  std::int64_t last_activity() const { return last_activity_.load(std::memory_order_relaxed); }
  bool actor_finished() const;

  // --- fan-out ---
  void broadcast(Frame frame) const { broadcast_sender().send(std::move(frame)); }
  BroadcastReceiver subscribe() const { return broadcast_sender().subscribe(); }
  std::size_t subscriber_count() const { return broadcast_sender().receiver_count(); }
  // Shared with the actor, which publishes applied client updates itself.
  const BroadcastSender& broadcast_sender() const;

  SessionReceiver register_session(std::string_view key, SessionId session);
  // Forgets the session for one-session and key sends alike; its queue then ends.
  void unregister_session(SessionId session);
  void send_to_key_sessions(std::span<const std::string> keys, const Frame& frame);
  void send_to_session(SessionId session, const Frame& frame);
  std::size_t session_count() const;

  // --- flush bookkeeping ---
  std::optional<PersistedState> persisted() const;
  void set_persisted(PersistedState state);
  std::int64_t last_snapshot_at() const { return last_snapshot_at_.load(std::memory_order_relaxed); }
  void set_last_snapshot_at(std::int64_t t) { last_snapshot_at_.store(t, std::memory_order_relaxed); }
  std::int64_t last_snapshot_version() const { return last_snapshot_version_.load(std::memory_order_relaxed); }
  void set_last_snapshot_version(std::int64_t v) { last_snapshot_version_.store(v, std::memory_order_relaxed); }
  // One flush of this document at a time.
  detail::AsyncMutex& flush_lock() { return *flush_lock_; }

 private:
  struct Private {};

 public:
  DocHandle(Private, DocRecord record, bool e2e, std::shared_ptr<const Clock> clock);

 public:
  struct Reply;  // of the actor, internal

 private:
  Task<Reply> call(int tag, ByteView payload, const WriteFn* write = nullptr, const ReadFn* read = nullptr,
                   const UpdateOptions* update = nullptr);
  Task<std::shared_ptr<DocHandle>> successor();

  DocRecord record_;
  bool e2e_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<detail::ActorCore> core_;
  std::weak_ptr<DocumentStore> store_;
  std::atomic<std::int64_t> last_activity_{0};

  mutable std::mutex sessions_m_;
  struct Registered {
    std::string key;
    SessionSender tx;
  };
  std::unordered_map<std::string, std::vector<SessionSender>> key_sessions_;
  std::unordered_map<SessionId, Registered> sessions_;

  mutable std::mutex persisted_m_;
  std::optional<PersistedState> persisted_;
  std::atomic<std::int64_t> last_snapshot_at_{0};
  std::atomic<std::int64_t> last_snapshot_version_{0};
  std::unique_ptr<detail::AsyncMutex> flush_lock_;
};

}  // namespace tandemquill::document
