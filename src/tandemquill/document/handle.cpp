/*
 * Runs one document as an actor: a detached coroutine owns the crdt::Doc and serves Commands from
 * a bounded queue, each carrying a one-shot sender for its Reply. DocHandle methods build a
 * Command through call(), send it and await the reply, so every document access is serialized on
 * the actor. Non-update commands go one at a time through execute(), while runs of consecutive
 * ApplyUpdate commands are drained into a batch that apply_batch applies in one write transaction
 * and publishes to the broadcast sender before answering. Once retired, the actor answers writes
 * with a retired flag and the handle repeats them on the successor handle fetched from the store.
 * Sessions are kept under a mutex both by session id and by key, for targeted frames.
 */
#include "tandemquill/document/handle.hpp"

#include <chrono>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "crdt/doc.hpp"
#include "crdt/lib0.hpp"
#include "tandemquill/document/detail/queue.hpp"
#include "tandemquill/document/store.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/sync/frame.hpp"

namespace tandemquill::document {

namespace {
// Log target shared by every log call in this file.
constexpr std::string_view kTarget = "tandemquill::document";
}

std::int64_t SystemClock::now_unix_secs() const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch yields 0, so timestamps are never negative.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::shared_ptr<const Clock> system_clock() {
  // One instance, created on the first call; function-local static initialization is thread-safe.
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// ---------------------------------------------------------------------------------------------
// Commands

enum class Tag : int {
  // Values travel through call() as int and are cast back; call() compares against TransactWrite
  // to decide whether to rethrow.
  StateVector = 0,
  ApplyUpdate = 1,
  EncodeDiff = 2,
  EncodeFullState = 3,
  DiffAndStateVector = 4,
  TransactWrite = 5,
  TransactRead = 6,
  PersistedState = 7,
  Retire = 8,
  Resume = 9,
};

// The meaning of a, b and c depends on the tag: for DiffAndStateVector and Retire they are the
// update, the state vector and the encoded delete set; PersistedState fills only b and c.
struct DocHandle::Reply {
  Bytes a;
  Bytes b;
  Bytes c;
  std::any value;
  bool changed = false;
  bool retired = false;  // a write refused by a retired actor
  std::uint64_t oversize = 0;  // an update refused by its size limit: the size it would give
  Bytes partial;               // what a failed client update integrated before failing
  std::exception_ptr error;
};

namespace detail {

// write, read and update point at objects owned by the calling coroutine, which awaits the reply
// before returning, so they outlive the command's execution.
struct Command {
  Tag tag;
  Bytes payload;
  const WriteFn* write = nullptr;
  const ReadFn* read = nullptr;
  const UpdateOptions* update = nullptr;
  OneShot<DocHandle::Reply>::Sender reply;
};

// Shared by the handle and the actor loop through shared_ptr, so the loop keeps the queue and
// broadcast sender after the handle is gone.
struct ActorCore {
  ActorCore(std::size_t capacity, BroadcastSender tx) : queue(capacity), broadcast(std::move(tx)) {}
  Queue<Command> queue;
  BroadcastSender broadcast;
  // Stored with release by the loop when it exits and read with acquire by actor_finished().
  std::atomic<bool> finished{false};
};

class AsyncMutex;

}  // namespace detail
namespace {

using detail::Command;

ServerError actor_died() { return ServerError::internal("document actor died"); }

std::exception_ptr crdt_error(const crdt::Error& e) { return std::make_exception_ptr(ServerError::crdt(e.what())); }

Bytes encode_delete_set(const crdt::ReadTxn& r) {
  crdt::lib0::Encoder enc;
  r.delete_set().encode(enc);
  return enc.take();
}

// retired belongs to the loop: Retire sets it, Resume clears it, and while it is set writes are
// refused but reads and encodings are still served.
void execute(crdt::Doc& doc, Command& cmd, bool& retired) {
  DocHandle::Reply out;
  if (retired && cmd.tag == Tag::TransactWrite) {
    out.retired = true;
    cmd.reply.send(std::move(out));
    return;
  }
  switch (cmd.tag) {
    case Tag::StateVector: {
      auto r = doc.read();
      out.a = r.encode_state_vector();
      break;
    }
    case Tag::EncodeDiff: {
      try {
        auto r = doc.read();
        out.a = r.encode_diff(cmd.payload);
      } catch (const crdt::Error& e) {
        out.error = crdt_error(e);
      }
      break;
    }
    case Tag::EncodeFullState: {
      auto r = doc.read();
      out.a = r.encode_state_as_update();
      break;
    }
    case Tag::DiffAndStateVector: {
      try {
        auto sv = crdt::StateVector::decode(cmd.payload);
        auto r = doc.read();
        out.a = r.encode_state_as_update(sv);
        out.b = r.encode_state_vector();
        out.c = encode_delete_set(r);
      } catch (const crdt::Error& e) {
        out.error = crdt_error(e);
      }
      break;
    }
    case Tag::PersistedState: {
      auto r = doc.read();
      out.b = r.encode_state_vector();
      out.c = encode_delete_set(r);
      break;
    }
    case Tag::TransactWrite: {
      // Taken before the write, so the reply's update holds only what this write added.
      crdt::StateVector before = doc.read().state_vector();
      {
        auto w = doc.write();
        try {
          (*cmd.write)(doc, w);
        } catch (const ServerError&) {
          out.error = std::current_exception();
        } catch (const crdt::Error& e) {
          out.error = crdt_error(e);
        }
        // Commits what the callable changed, also when it failed.
        w.commit();
        // changed reflects the committed update, so a callable that touched nothing reports false
        // even on success.
        out.changed = !w.update().empty();
      }
      // A failed write that changed nothing leaves a empty; a failed one that did change something
      // still returns its update.
      if (!out.error || out.changed) out.a = doc.read().encode_state_as_update(before);
      break;
    }
    case Tag::TransactRead: {
      auto r = doc.read();
      out.value = (*cmd.read)(doc, r);
      break;
    }
    case Tag::Retire: {
      retired = true;
      // retire() sends a one-byte payload to ask for the final state; retire_discarding() sends
      // none and gets an empty reply.
      if (!cmd.payload.empty()) {
        auto r = doc.read();
        out.a = r.encode_state_as_update();
        out.b = r.encode_state_vector();
        out.c = encode_delete_set(r);
      }
      break;
    }
    case Tag::Resume:
      retired = false;
      break;
    case Tag::ApplyUpdate:
      // Never reached through the loop, which routes every ApplyUpdate to apply_batch.
      break;  // batched by the loop
  }
  cmd.reply.send(std::move(out));
}

// The document as far as a batch got, committed update by update: the exact size the next
// update would give is measured on it without touching the document.
class SizeProbe {
 public:
  // The size the document would encode to with `update` applied, which the probe then holds.
  std::size_t size_with(const crdt::WriteTxn& txn, const crdt::Update& update) {
    // The copy is built lazily from the transaction's current state, so batches that check no size
    // limit never build one.
    if (!doc_) {
      doc_.emplace();
      doc_->apply_update(txn.encode_state_as_update());
    }
    // The copy keeps the update, so later measurements in the batch include everything measured or
    // followed before.
    follow(update);
    return doc_->encode_state_as_update().size();
  }
  // Keeps step with an update applied to the document.
  void follow(const crdt::Update& update) {
    // Without a copy there is nothing to keep in step; the next size_with rebuilds it from the
    // transaction.
    if (!doc_) return;
    auto w = doc_->write();
    w.apply_update(update);
    w.commit();
  }
  // Dropping the copy makes the next size_with rebuild it from the transaction, needed once the
  // copy holds an update the document did not get.
  void reset() { doc_.reset(); }

 private:
  std::optional<crdt::Doc> doc_;
};

// Applies a batch update by update inside one write transaction; each waiter gets its own
// result. An update refused by its size limit is skipped; one that fails to integrate ends
// the transaction so the next ones start clean. Applied client updates are published in the
// order of application, before any waiter hears back.
void apply_batch(detail::ActorCore& core, crdt::Doc& doc, std::vector<Command>& batch, bool retired) {
  // Every waiter gets retired, so each handle call repeats its update on the successor.
  if (retired) {
    for (auto& cmd : batch) {
      DocHandle::Reply out;
      out.retired = true;
      cmd.reply.send(std::move(out));
    }
    return;
  }
  std::vector<DocHandle::Reply> replies(batch.size());
  std::vector<std::optional<crdt::Update>> decoded(batch.size());
  bool publishes = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Decided over the whole batch so the transaction start is recorded whenever any entry may
    // publish.
    if (batch[i].update && batch[i].update->publish) publishes = true;
    // An empty payload is refused before decoding and never opens a transaction.
    if (batch[i].payload.empty()) {
      replies[i].error = std::make_exception_ptr(ServerError::crdt("empty update"));
      continue;
    }
    try {
      decoded[i] = crdt::Update::decode(batch[i].payload);
    } catch (const crdt::Error& e) {
      replies[i].error = crdt_error(e);
    }
  }
  SizeProbe probe;
  std::optional<crdt::WriteTxn> txn;
  std::optional<crdt::StateVector> txn_start;  // to publish what a failed update left behind
  std::size_t published = 0;                   // updates of the batch already considered
  std::vector<Frame> frames;
  // Sends frames for entries from published up to end that succeeded and either changed the
  // document or ask for publish_unchanged; published only advances, so each entry is considered
  // once. E.g. a failure at index 2 publishes 0..2, and the final call then covers 3 onward.
  auto publish_through = [&](std::size_t end) {
    frames.clear();
    for (; published < end; ++published) {
      const auto& cmd = batch[published];
      const auto& r = replies[published];
      if (!cmd.update || !cmd.update->publish || r.error || r.oversize) continue;
      if (r.changed || cmd.update->publish_unchanged) frames.push_back(cmd.update->publish);
    }
    core.broadcast.send_all(frames);
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Undecodable or empty entries keep their error and are skipped.
    if (!decoded[i]) continue;
    if (!txn) {
      // Opened lazily, and reopened after a failure closed the previous transaction.
      txn.emplace(doc.write());
      // The later partial diff is taken from this point, so it covers everything the transaction
      // committed, earlier updates of the batch included.
      if (publishes) txn_start = txn->state_vector();
    }
    const UpdateOptions* opts = batch[i].update;
    // A size_limit of 0 means no limit.
    if (opts && opts->size_limit != 0) {
      try {
        auto size = probe.size_with(*txn, *decoded[i]);
        // E.g. a limit of 1000 and a measured 1200 set oversize to 1200, and the handle throws
        // quota_exceeded reporting 1200 > 1000.
        if (size > opts->size_limit) {
          replies[i].oversize = size;
          // The copy already holds the refused update, so it must be rebuilt.
          probe.reset();
          continue;
        }
      } catch (const crdt::Error& e) {
        // Not measurable, so not applied: a refused update changes nothing.
        replies[i].error = crdt_error(e);
        probe.reset();
        continue;
      }
    } else {
      try {
        // Keeps the copy in step for later limited updates; a failure only drops it to be rebuilt.
        probe.follow(*decoded[i]);
      } catch (const crdt::Error&) {
        probe.reset();
      }
    }
    // Comparing the change mark before and after tells whether this update changed anything.
    const auto mark = txn->changes();
    try {
      txn->apply_update(std::move(*decoded[i]));
      replies[i].changed = txn->changes() != mark;
    } catch (const crdt::Error& e) {
      replies[i].error = crdt_error(e);
      const bool partial = txn->changes() != mark;
      // What integrated before the failure is committed and the transaction closed, so the next
      // update starts a fresh one.
      txn->commit();
      txn.reset();
      probe.reset();
      // Published before the partial is encoded, keeping frames in order of application.
      publish_through(i + 1);
      // What it integrated before failing stays; its waiter publishes that.
      if (partial && opts && opts->publish && txn_start) replies[i].partial = doc.read().encode_state_as_update(*txn_start);
    }
  }
  // All broadcasts go out before any waiter is answered.
  if (txn) txn->commit();
  publish_through(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].reply.send(std::move(replies[i]));
}

Task<void> actor_loop(std::shared_ptr<detail::ActorCore> core, std::unique_ptr<crdt::Doc> doc, std::size_t fixed_limit,
                      LiveBatchLimit live_limit) {
  // The commands in hand outlive a failure, so their waiters learn of it only once the
  // handle already reports the actor as finished.
  std::optional<Command> cmd;
  // A non-update command pulled while draining a batch; it runs next, so queue order is kept.
  std::optional<Command> pending;
  std::vector<Command> batch;
  bool retired = false;
  try {
    for (;;) {
      cmd.reset();
      if (pending) {
        cmd.swap(pending);
      } else {
        cmd = co_await core->queue.receive();
      }
      // An empty receive means the queue is closed and drained, which ends the loop normally.
      if (!cmd) break;
      if (cmd->tag != Tag::ApplyUpdate) {
        execute(*doc, *cmd, retired);
        continue;
      }
      batch.clear();
      batch.push_back(std::move(*cmd));
      // Read once per batch; the live atomic may change while the server runs.
      const std::size_t batch_limit = live_limit ? live_limit->load(std::memory_order_relaxed) : fixed_limit;
      // The limit is tested after an update joined, so even a limit of 1 takes a second one.
      for (;;) {
        auto next = core->queue.try_receive();
        if (!next) break;
        if (next->tag != Tag::ApplyUpdate) {
          pending = std::move(next);
          break;
        }
        batch.push_back(std::move(*next));
        if (batch.size() >= batch_limit) break;
      }
      // The retired flag is passed in, so updates queued behind a Retire are refused.
      apply_batch(*core, *doc, batch, retired);
    }
  } catch (const std::exception& e) {
    log::error(kTarget, "document actor failed", {{"error", e.what()}});
  } catch (...) {
    log::error(kTarget, "document actor failed", {{"error", "unknown exception"}});
  }
  core->finished.store(true, std::memory_order_release);
  // Dropping these commands destroys their unsent reply senders; their waiters get no reply and
  // call() throws actor_died.
  cmd.reset();
  pending.reset();
  batch.clear();
  // Later senders and queued commands learn that the actor is gone.
  core->queue.close_receiving();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The handle

DocHandle::DocHandle(Private, DocRecord record, bool e2e, std::shared_ptr<const Clock> clock)
    : record_(std::move(record)),
      e2e_(e2e),
      clock_(std::move(clock)),
      flush_lock_(std::make_unique<detail::AsyncMutex>()) {}

// Creates the handle and its core, substitutes an empty document when none is given, and starts
// the loop detached on the executor with its own reference to the core.
std::shared_ptr<DocHandle> DocHandle::spawn(DocRecord record, std::unique_ptr<crdt::Doc> doc, const ActorSettings& settings,
                                            bool e2e, BroadcastSender broadcast, boost::asio::any_io_executor executor,
                                            std::shared_ptr<const Clock> clock, LiveBatchLimit live_batch_limit) {
  auto h = std::make_shared<DocHandle>(Private{}, std::move(record), e2e, std::move(clock));
  h->core_ = std::make_shared<detail::ActorCore>(settings.queue_capacity, std::move(broadcast));
  if (!doc) doc = std::make_unique<crdt::Doc>();
  boost::asio::co_spawn(executor, actor_loop(h->core_, std::move(doc), settings.batch_limit, std::move(live_batch_limit)), boost::asio::detached);
  // Seeds the activity timestamp at creation.
  h->touch();
  return h;
}

DocHandle::~DocHandle() {
  // Aborts the actor: what is still queued is dropped unexecuted.
  if (core_) core_->queue.close_sending(true);
}

// Relaxed ordering: the value is a lone timestamp that orders nothing else.
void DocHandle::touch() { last_activity_.store(clock_->now_unix_secs(), std::memory_order_relaxed); }

bool DocHandle::actor_finished() const { return core_->finished.load(std::memory_order_acquire); }

const BroadcastSender& DocHandle::broadcast_sender() const { return core_->broadcast; }

// Errors are rethrown, except those a write's caller handles itself.
Task<DocHandle::Reply> DocHandle::call(int tag, ByteView payload, const WriteFn* write, const ReadFn* read,
                                       const UpdateOptions* update) {
  // The local copy keeps the core alive for this coroutine even if the handle is destroyed
  // meanwhile.
  auto core = core_;
  auto [tx, rx] = detail::OneShot<Reply>::make();
  // The payload is copied, since the caller's view need not outlive the trip through the queue.
  Command cmd{static_cast<Tag>(tag), Bytes(payload.begin(), payload.end()), write, read, update, std::move(tx)};
  // Sending fails once the queue is closed, which is reported as actor_died.
  if (!co_await core->queue.send(std::move(cmd))) throw actor_died();
  auto reply = co_await rx.wait();
  if (!reply) throw actor_died();
  // Writes and updates sent with options get their error back in the Reply; the plain apply_update
  // passes no options, so its error is rethrown here.
  if (reply->error && tag != static_cast<int>(Tag::TransactWrite) && !update) std::rethrow_exception(reply->error);
  co_return std::move(*reply);
}

Task<Bytes> DocHandle::state_vector() {
  touch();
  auto r = co_await call(static_cast<int>(Tag::StateVector), {});
  co_return std::move(r.a);
}

Task<std::shared_ptr<DocHandle>> DocHandle::successor() {
  // The store is held weakly; if it is gone there is no successor.
  auto store = store_.lock();
  if (!store) throw actor_died();
  co_return co_await store->get_or_load(record_.id);
}

Task<void> DocHandle::apply_update(ByteView update) {
  touch();
  auto r = co_await call(static_cast<int>(Tag::ApplyUpdate), update);
  // A retired actor refused the update, so the same bytes are applied to the successor.
  if (!r.retired) co_return;
  auto next = co_await successor();
  co_await next->apply_update(update);
}

Task<bool> DocHandle::apply_update(ByteView update, const UpdateOptions& options) {
  touch();
  auto r = co_await call(static_cast<int>(Tag::ApplyUpdate), update, nullptr, nullptr, &options);
  if (r.retired) {
    auto next = co_await successor();
    co_return co_await next->apply_update(update, options);
  }
  // Oversize is reported before any error.
  if (r.oversize)
    throw ServerError::quota_exceeded(
        fmt::format("document {} exceeds size limit ({} > {} bytes)", id(), r.oversize, options.size_limit));
  // Broadcast before rethrowing, so peers receive what the failed update left in the document.
  if (!r.partial.empty()) broadcast(make_frame(sync::encode_update_message(id(), r.partial)));
  if (r.error) std::rethrow_exception(r.error);
  co_return r.changed;
}

Task<Delta> DocHandle::retire() {
  // Any non-empty payload asks execute to return the final state.
  const std::uint8_t with_state[] = {1};
  auto r = co_await call(static_cast<int>(Tag::Retire), with_state);
  co_return Delta{std::move(r.a), PersistedState{std::move(r.b), std::move(r.c)}};
}

Task<void> DocHandle::retire_discarding() { co_await call(static_cast<int>(Tag::Retire), {}); }

Task<void> DocHandle::resume() { co_await call(static_cast<int>(Tag::Resume), {}); }

Task<Bytes> DocHandle::encode_diff(ByteView sv) {
  auto r = co_await call(static_cast<int>(Tag::EncodeDiff), sv);
  co_return std::move(r.a);
}

Task<Bytes> DocHandle::encode_full_state() {
  auto r = co_await call(static_cast<int>(Tag::EncodeFullState), {});
  co_return std::move(r.a);
}

Task<std::size_t> DocHandle::full_state_size() {
  // Any failure to encode is reported as size 0.
  try {
    auto state = co_await encode_full_state();
    co_return state.size();
  } catch (const std::exception&) {
    co_return 0;
  }
}

Task<Delta> DocHandle::encode_delta(ByteView sv) {
  auto r = co_await call(static_cast<int>(Tag::DiffAndStateVector), sv);
  co_return Delta{std::move(r.a), PersistedState{std::move(r.b), std::move(r.c)}};
}

Task<PersistedState> DocHandle::persisted_state_now() {
  touch();
  auto r = co_await call(static_cast<int>(Tag::PersistedState), {});
  co_return PersistedState{std::move(r.b), std::move(r.c)};
}

Task<WriteOutcome> DocHandle::transact_write_outcome(WriteFn fn) {
  touch();
  auto r = co_await call(static_cast<int>(Tag::TransactWrite), {}, &fn);
  if (r.retired) {
    auto next = co_await successor();
    // Repeats the same callable on the successor, which may itself be retired and forward again.
    co_return co_await next->transact_write_outcome(fn);
  }
  co_return WriteOutcome{std::move(r.a), r.changed, r.error};
}

Task<std::any> DocHandle::transact_read_any(ReadFn fn) {
  touch();
  auto r = co_await call(static_cast<int>(Tag::TransactRead), {}, nullptr, &fn);
  co_return std::move(r.value);
}

// ---------------------------------------------------------------------------------------------
// Sessions

SessionReceiver DocHandle::register_session(std::string_view key, SessionId session) {
  // The same sender is stored twice: in the key's list for targeted frames and in the map by
  // session id.
  auto [tx, rx] = make_session_queue();
  std::lock_guard lock(sessions_m_);
  key_sessions_[std::string(key)].push_back(tx);
  sessions_.insert_or_assign(session, Registered{std::string(key), std::move(tx)});
  return std::move(rx);
}

void DocHandle::unregister_session(SessionId session) {
  // Released after the lock: the last sender closes the queue and wakes its receiver.
  std::optional<Registered> dropped;
  std::vector<SessionSender> copies;
  // Declared after dropped and copies, so it is destroyed first and the senders are released
  // outside the lock.
  std::lock_guard lock(sessions_m_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  dropped.emplace(std::move(it->second));
  sessions_.erase(it);
  // A closed session must not go on taking the user's targeted frames.
  if (auto k = key_sessions_.find(dropped->key); k != key_sessions_.end()) {
    auto& list = k->second;
    for (auto s = list.begin(); s != list.end();) {
      // Matches copies of the sender by their queue, since the list holds its own copies.
      if (s->same_queue(dropped->tx)) {
        copies.push_back(std::move(*s));
        s = list.erase(s);
      } else {
        ++s;
      }
    }
    if (list.empty()) key_sessions_.erase(k);
  }
}

// Closed senders are pruned on each send, and a key with no senders left is erased.
void DocHandle::send_to_key_sessions(std::span<const std::string> keys, const Frame& frame) {
  for (const auto& key : keys) {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(sessions_m_);
      auto it = key_sessions_.find(key);
      if (it == key_sessions_.end()) continue;
      auto& list = it->second;
      std::erase_if(list, [](const SessionSender& s) { return s.is_closed(); });
      for (auto& s : list)
        if (s.try_send(frame) == SessionSender::Result::full) ++dropped;
      if (list.empty()) key_sessions_.erase(it);
    }
    // Warnings are logged after the lock is released.
    for (std::size_t i = 0; i < dropped; ++i)
      log::warn(kTarget, "targeted send dropped: session channel full", {{"user_id", key}});
  }
}

void DocHandle::send_to_session(SessionId session, const Frame& frame) {
  SessionSender::Result result;
  {
    std::lock_guard lock(sessions_m_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    result = it->second.tx.try_send(frame);
    // Only the id entry is removed here; the key list drops the closed sender on its next targeted
    // send.
    if (result == SessionSender::Result::closed) sessions_.erase(it);
  }
  if (result == SessionSender::Result::full)
    log::warn(kTarget, "targeted send dropped: session channel full", {{"session_id", session}});
}

std::size_t DocHandle::session_count() const {
  std::lock_guard lock(sessions_m_);
  return sessions_.size();
}

std::optional<PersistedState> DocHandle::persisted() const {
  std::lock_guard lock(persisted_m_);
  // Returns a copy taken under the lock.
  return persisted_;
}

void DocHandle::set_persisted(PersistedState state) {
  std::lock_guard lock(persisted_m_);
  persisted_ = std::move(state);
}

}  // namespace tandemquill::document
