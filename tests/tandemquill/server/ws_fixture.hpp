// In-memory documents, accounts and a client of the collaboration socket for the /ws tests.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "crdt/doc.hpp"
#include "tandemquill/extension.hpp"
#include "tandemquill/fake_websocket.hpp"
#include "tandemquill/realtime_fixture.hpp"
#include "tandemquill/server/ws.hpp"
#include "tandemquill/sync/dispatch.hpp"
#include "tandemquill/sync/frame.hpp"

namespace tqtest {

namespace sync = tandemquill::sync;
using sync::Bytes;

// One reader's pending wait of an in-memory source; posted, never run inline.
class ReadyWait {
 public:
  // When the source already has something to report, the callback is posted at once and nothing is
  // stored; otherwise it replaces any earlier pending wait, so only the latest reader's callback
  // is kept.
  void arm(asio::any_io_executor ex, std::function<void()> ready, bool now) {
    if (now) {
      asio::post(ex, std::move(ready));
      return;
    }
    w_.reset();
    w_.emplace(std::move(ex), std::move(ready));
  }
  // The waiter is moved out and cleared before posting, so each armed wait fires at most once, and
  // a second fire without a new arm does nothing.
  void fire() {
    if (!w_) return;
    auto w = std::move(*w_);
    w_.reset();
    asio::post(w.first, std::move(w.second));
  }

 private:
  // Empty when no reader is waiting; holds the executor to post on and the callback.
  std::optional<std::pair<asio::any_io_executor, std::function<void()>>> w_;
};

// A bounded broadcast queue: when full, a push drops the oldest frame and counts it. try_recv
// reports in this order: Lagged with the dropped count, queued frames, ChannelClosed, nothing.
// Example: capacity 2, pushes a, b, c drop a; reads give Lagged{1}, b, c, then nullopt, or
// ChannelClosed once closed.
class MemorySource final : public sync::BroadcastSource {
 public:
  explicit MemorySource(std::size_t capacity) : capacity_(capacity) {}
  std::optional<sync::BroadcastItem> try_recv() override {
    if (missed_) {
      auto n = missed_;
      // The counter resets on report, so each lag is announced once and later drops start again
      // from zero.
      missed_ = 0;
      return sync::Lagged{n};
    }
    if (!q_.empty()) {
      auto f = q_.front();
      q_.pop_front();
      return f;
    }
    // Closure is reported only after the queue has drained, so frames pushed before close are
    // still delivered.
    if (closed_) return sync::ChannelClosed{};
    return std::nullopt;
  }
  void wait_ready(asio::any_io_executor ex, std::function<void()> ready) override {
    // The readiness test matches try_recv: anything try_recv would return other than nullopt
    // counts as ready.
    wait_.arm(std::move(ex), std::move(ready), missed_ || !q_.empty() || closed_);
  }
  void push(const sync::Frame& f) {
    // Pushes after close are ignored, so nothing appears after ChannelClosed.
    if (closed_) return;
    if (q_.size() >= capacity_) {
      q_.pop_front();
      ++missed_;
    }
    q_.push_back(f);
    wait_.fire();
  }
  void close() override {
    closed_ = true;
    wait_.fire();
  }

 private:
  ReadyWait wait_;
  std::size_t capacity_;
  std::deque<sync::Frame> q_;
  std::uint64_t missed_ = 0;
  bool closed_ = false;
};

// Same as MemorySource without a capacity: frames are never dropped and no Lagged item is
// produced.
class MemorySession final : public sync::SessionSource {
 public:
  std::optional<sync::SessionItem> try_recv() override {
    if (!q_.empty()) {
      auto f = q_.front();
      q_.pop_front();
      return f;
    }
    if (closed_) return sync::ChannelClosed{};
    return std::nullopt;
  }
  void wait_ready(asio::any_io_executor ex, std::function<void()> ready) override {
    wait_.arm(std::move(ex), std::move(ready), !q_.empty() || closed_);
  }
  void push(const sync::Frame& f) {
    if (closed_) return;
    q_.push_back(f);
    wait_.fire();
  }
  void close() override {
    closed_ = true;
    wait_.fire();
  }

 private:
  ReadyWait wait_;
  std::deque<sync::Frame> q_;
  bool closed_ = false;
};

// An in-memory live document over a crdt::Doc; `doc`, `broadcasts` and `sessions` are public so
// tests can inspect and drive them directly.
class MemoryDoc final : public sync::LiveDocument {
 public:
  MemoryDoc(asio::io_context& io, std::string id, std::size_t capacity = 1024) : io_(io), id_(std::move(id)), capacity_(capacity) {}
  crdt::Doc doc;

  asio::awaitable<Bytes> state_vector() override { co_return doc.read().encode_state_vector(); }
  asio::awaitable<Bytes> encode_diff(Bytes sv) override { co_return doc.read().encode_diff(sv); }
  asio::awaitable<Bytes> encode_full_state() override { co_return doc.read().encode_state_as_update(); }
  // Computed by encoding the whole state on every call.
  asio::awaitable<std::uint64_t> full_state_size() override { co_return doc.read().encode_state_as_update().size(); }
  asio::awaitable<bool> apply_update(Bytes update, std::uint64_t limit, sync::Frame publish,
                                     bool publish_unchanged) override {
    auto before = doc.read().encode_state_as_update();
    // A limit of 0 disables the quota; otherwise the size after the update is computed from the
    // current state and the update, and the throw happens before anything is applied, so the
    // document stays unchanged.
    if (limit != 0) {
      auto size = sync::full_state_size_after(before, update);
      if (size > limit)
        throw tandemquill::ServerError::quota_exceeded(
            fmt::format("document {} exceeds size limit ({} > {} bytes)", id_, size, limit));
    }
    try {
      doc.apply_update(update);
    } catch (const std::exception& e) {
      // CRDT failures surface as ServerError::crdt, the same kind the server path reports.
      throw tandemquill::ServerError::crdt(e.what());
    }
    // Change is judged by comparing full encoded state, so re-applying an update already present
    // returns false.
    bool changed = doc.read().encode_state_as_update() != before;
    // The frame is broadcast only when it tests true and the update changed something, unless
    // publish_unchanged asks for it anyway.
    if (publish && (changed || publish_unchanged)) broadcast(publish);
    co_return changed;
  }
  // Every broadcast is recorded before delivery; subscribers whose handles are gone are skipped,
  // though their entries stay in `sources_`.
  void broadcast(sync::Frame f) override {
    broadcasts.push_back(f);
    for (auto& w : sources_)
      if (auto s = w.lock()) s->push(f);
  }
  // The returned handle owns the source and the document keeps only a weak pointer, so destroying
  // the handle stops delivery to it.
  std::unique_ptr<sync::BroadcastSource> subscribe() override {
    auto s = std::make_shared<MemorySource>(capacity_);
    sources_.push_back(s);
    struct Handle final : sync::BroadcastSource {
      std::shared_ptr<MemorySource> s;
      std::optional<sync::BroadcastItem> try_recv() override { return s->try_recv(); }
      void wait_ready(asio::any_io_executor ex, std::function<void()> ready) override {
        s->wait_ready(std::move(ex), std::move(ready));
      }
      void close() override { s->close(); }
    };
    auto h = std::make_unique<Handle>();
    h->s = s;
    return h;
  }
  std::unique_ptr<sync::SessionSource> register_session(std::string key, sync::SessionId id) override {
    auto s = std::make_shared<MemorySession>();
    // Registering the same id again replaces the map entry with a new session.
    sessions[id] = s;
    struct Handle final : sync::SessionSource {
      std::shared_ptr<MemorySession> s;
      std::optional<sync::SessionItem> try_recv() override { return s->try_recv(); }
      void wait_ready(asio::any_io_executor ex, std::function<void()> ready) override {
        s->wait_ready(std::move(ex), std::move(ready));
      }
      void close() override { s->close(); }
    };
    auto h = std::make_unique<Handle>();
    h->s = s;
    return h;
  }
  // Closing before erasing lets a reader still holding the handle drain queued frames and then see
  // ChannelClosed; an unknown id is ignored.
  void unregister_session(sync::SessionId id) override {
    if (auto it = sessions.find(id); it != sessions.end()) {
      it->second->close();
      sessions.erase(it);
    }
  }
  // Closes every live subscription so that forwarders waiting on this document can end; the socket
  // test's TearDown relies on this.
  void close_channel() {
    for (auto& w : sources_)
      if (auto s = w.lock()) s->close();
  }
  std::vector<sync::Frame> broadcasts;
  std::map<sync::SessionId, std::shared_ptr<MemorySession>> sessions;

 private:
  asio::io_context& io_;
  std::string id_;
  std::size_t capacity_;
  std::vector<std::weak_ptr<MemorySource>> sources_;
};

// Every added document counts as loaded: get_or_load and get_loaded look in the same map, and an
// unknown id is not_found or null.
class MemoryDocuments final : public sync::DocumentPort {
 public:
  explicit MemoryDocuments(asio::io_context& io) : io_(io) {}
  std::map<std::string, std::shared_ptr<MemoryDoc>> docs;  // existing documents (all loaded)
  std::map<std::string, tandemquill::config::EncryptionMode> modes;
  std::map<std::string, std::vector<Bytes>> logs;
  std::map<std::string, std::string> parents;
  // One counter for all documents, incremented on each mark_dirty call.
  int dirty = 0;

  // Adding an id that already exists replaces its document.
  std::shared_ptr<MemoryDoc> add(const std::string& id) {
    auto d = std::make_shared<MemoryDoc>(io_, id);
    docs[id] = d;
    return d;
  }
  asio::awaitable<bool> exists(std::string id) override { co_return docs.contains(id); }
  asio::awaitable<void> create_document(std::string id, std::string) override {
    if (docs.contains(id)) throw tandemquill::ServerError::conflict("document already exists");
    add(id);
    co_return;
  }
  asio::awaitable<bool> create_child(std::string parent, std::string child, std::string) override {
    // A child already recorded under the same parent is not an error and returns false; under
    // another parent it is a conflict.
    if (auto it = parents.find(child); it != parents.end()) {
      if (it->second != parent) throw tandemquill::ServerError::conflict("subdocument belongs to another parent");
      co_return false;
    }
    parents[child] = parent;
    add(child);
    co_return true;
  }
  asio::awaitable<std::shared_ptr<sync::LiveDocument>> get_or_load(std::string id) override {
    auto it = docs.find(id);
    if (it == docs.end()) throw tandemquill::ServerError::not_found("document not found");
    co_return it->second;
  }
  std::shared_ptr<sync::LiveDocument> get_loaded(const std::string& id) override {
    auto it = docs.find(id);
    return it == docs.end() ? nullptr : it->second;
  }
  void mark_dirty(const std::string&) override { ++dirty; }
  asio::awaitable<tandemquill::config::EncryptionMode> effective_encryption_mode(std::string id) override {
    auto it = modes.find(id);
    co_return it == modes.end() ? tandemquill::config::EncryptionMode::none : it->second;
  }
  asio::awaitable<std::int64_t> append_update(std::string id, Bytes u) override {
    logs[id].push_back(std::move(u));
    // Returns the zero-based position of the appended update, so the first update of a document
    // gets 0.
    co_return static_cast<std::int64_t>(logs[id].size() - 1);
  }
  asio::awaitable<std::int64_t> count_updates(std::string id) override { co_return static_cast<std::int64_t>(logs[id].size()); }
  asio::awaitable<void> replace_updates(std::string id, std::optional<std::int64_t>, Bytes data) override {
    // The whole log collapses to one entry holding `data`.
    logs[id] = {std::move(data)};
    co_return;
  }

 private:
  asio::io_context& io_;
};

class MemoryAccounts final : public sync::AccountPort {
 public:
  std::map<std::string, bool> users;  // id -> revoked
  std::map<std::string, KeyOwner> keys;
  // An absent user gives nullopt, a present one their revoked flag.
  asio::awaitable<std::optional<bool>> is_user_revoked(std::string id) override {
    auto it = users.find(id);
    co_return it == users.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  asio::awaitable<std::optional<KeyOwner>> find_user_by_key(std::string pk) override {
    auto it = keys.find(pk);
    co_return it == keys.end() ? std::nullopt : std::optional<KeyOwner>(it->second);
  }
  asio::awaitable<std::int64_t> count_write_grants(std::string) override { co_return 0; }
};

// Frames a client writes.
// Sessions over the in-memory stores and the auth world; they read `cfg` as it is when asked.
inline void fill_services(sync::SyncServices& services, const AuthWorld& world, std::shared_ptr<MemoryDocuments> docs,
                          std::shared_ptr<MemoryAccounts> accounts, std::shared_ptr<tandemquill::config::Config> cfg) {
  services.documents = std::move(docs);
  services.accounts = std::move(accounts);
  services.permissions = world.perms;
  services.extensions = std::make_shared<tandemquill::extension::ExtensionManager>();
  services.identity = world.identity;
  services.revoked = world.revoked;
  services.revocation_watch = world.watcher;
  services.config = [cfg = std::move(cfg)] { return std::shared_ptr<const tandemquill::config::Config>(cfg); };
}

// The body is a var-uint 0 and the token string, sent as message type 2.
inline Bytes auth_frame(const std::string& doc, const std::string& token) {
  Bytes body;
  sync::write_var_uint(body, 0);
  sync::write_var_string(body, token);
  return sync::encode_message(doc, 2, body);
}
// The state vector goes length-prefixed as the body of message type 0.
inline Bytes sync_step1(const std::string& doc, const Bytes& sv) {
  return sync::encode_message(doc, 0, sync::encode_var_buf(sv));
}
// A Yjs v1 update inserting `text` into the root text "t" by `client` at `clock`, after
// (client, clock - 1) when clock > 0.
inline Bytes text_insert(std::uint64_t client, std::uint64_t clock, const std::string& text) {
  // Layout: two var-uint 1 headers, client, clock, a one-byte marker, then the root name "t" for
  // the first item or the left origin (client, clock - 1), then the text and a final var-uint 0.
  // Example: text_insert(7, 0, "kept") starts the text; text_insert(7, 4, "x") would follow it
  // after (7, 3).
  Bytes u;
  sync::write_var_uint(u, 1);
  sync::write_var_uint(u, 1);
  sync::write_var_uint(u, client);
  sync::write_var_uint(u, clock);
  if (clock == 0) {
    u.push_back(0x04);
    sync::write_var_uint(u, 1);
    sync::write_var_string(u, "t");
  } else {
    u.push_back(0x84);
    sync::write_var_uint(u, client);
    sync::write_var_uint(u, clock - 1);
  }
  sync::write_var_string(u, text);
  sync::write_var_uint(u, 0);
  return u;
}
// Raw bytes as a std::string, the form both the fake and the real socket clients send and compare.
inline std::string text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace tqtest
