/*
 * Adapts the sync layer's ports to the running server. EngineDocuments forwards document calls to
 * the document store and wraps each handle it returns in an EngineDocument, whose methods await
 * the handle's calls. Subscriptions and session registrations come back as EngineBroadcast and
 * EngineSession, which turn the receivers' items into the sync layer's frame, lag and closed
 * variants. Update-log, encryption-mode and account queries run as closures through db::Db::run:
 * EngineDocuments uses the store's database, and DbAccounts uses the one it is given.
 */
#include "tandemquill/sync/engine_port.hpp"

#include <fmt/format.h>

#include "crdt/doc.hpp"
#include "tandemquill/db/encryption.hpp"
#include "tandemquill/db/updates.hpp"
#include "tandemquill/db/user_keys.hpp"
#include "tandemquill/db/users.hpp"
#include "tandemquill/document/store.hpp"
#include "tandemquill/server_error.hpp"
#include "tandemquill/sync/dispatch.hpp"

namespace tandemquill::sync {

namespace asio = boost::asio;

namespace {

class EngineBroadcast final : public BroadcastSource {
 public:
  explicit EngineBroadcast(document::BroadcastReceiver rx) : rx_(std::move(rx)) {}
  // Returns nullopt when nothing is queued. A Frame is moved through, a lag keeps its missed
  // count, and any other item becomes ChannelClosed.
  std::optional<BroadcastItem> try_recv() override {
    auto item = rx_.try_recv();
    if (!item) return std::nullopt;
    if (auto* frame = std::get_if<document::Frame>(&*item)) return BroadcastItem(std::move(*frame));
    if (auto* lag = std::get_if<document::BroadcastReceiver::Lagged>(&*item)) return BroadcastItem(Lagged{lag->missed});
    return BroadcastItem(ChannelClosed{});
  }
  void wait_ready(asio::any_io_executor ex, std::function<void()> ready) override {
    rx_.wait_ready(std::move(ex), std::move(ready));
  }
  void close() override { rx_.close(); }

 private:
  document::BroadcastReceiver rx_;
};

class EngineSession final : public SessionSource {
 public:
  explicit EngineSession(document::SessionReceiver rx) : rx_(std::move(rx)) {}
  // Same mapping as the broadcast adapter but over poll(); there is no lag case, so anything that
  // is not a Frame is reported as ChannelClosed.
  std::optional<SessionItem> try_recv() override {
    auto item = rx_.poll();
    if (!item) return std::nullopt;
    if (auto* frame = std::get_if<document::Frame>(&*item)) return SessionItem(std::move(*frame));
    return SessionItem(ChannelClosed{});
  }
  void wait_ready(asio::any_io_executor ex, std::function<void()> ready) override {
    rx_.wait_ready(std::move(ex), std::move(ready));
  }
  void close() override { rx_.close(); }

 private:
  document::SessionReceiver rx_;
};

// Built anew on each get_or_load or get_loaded call; wrappers for one document share the same
// DocHandle, so all of them act on that loaded document.
class EngineDocument final : public LiveDocument {
 public:
  EngineDocument(std::shared_ptr<document::DocHandle> handle, std::shared_ptr<document::DocumentStore> store)
      : handle_(std::move(handle)), store_(std::move(store)) {}

  asio::awaitable<Bytes> state_vector() override { co_return co_await handle_->state_vector(); }
  // The state vector is taken by value so the coroutine frame owns it, which keeps the ByteView
  // into it valid while the call is suspended.
  asio::awaitable<Bytes> encode_diff(Bytes state_vector) override {
    ByteView sv(state_vector);
    co_return co_await handle_->encode_diff(sv);
  }
  asio::awaitable<Bytes> encode_full_state() override { co_return co_await handle_->encode_full_state(); }
  asio::awaitable<std::uint64_t> full_state_size() override { co_return co_await handle_->full_state_size(); }

  // Batched with other updates in the actor, which measures the limit on the state the update
  // meets and publishes in the order of application.
  asio::awaitable<bool> apply_update(Bytes update, std::uint64_t size_limit, Frame publish,
                                     bool publish_unchanged) override {
    // The bool returned is the handle's result, passed through unchanged.
    document::UpdateOptions options{size_limit, std::move(publish), publish_unchanged};
    co_return co_await handle_->apply_update(ByteView(update), options);
  }

  void broadcast(Frame frame) override { handle_->broadcast(std::move(frame)); }
  std::unique_ptr<BroadcastSource> subscribe() override {
    return std::make_unique<EngineBroadcast>(handle_->subscribe());
  }
  std::unique_ptr<SessionSource> register_session(std::string key, SessionId session) override {
    return std::make_unique<EngineSession>(handle_->register_session(key, session));
  }
  void unregister_session(SessionId session) override { handle_->unregister_session(session); }

 private:
  std::shared_ptr<document::DocHandle> handle_;
  std::shared_ptr<document::DocumentStore> store_;
};

class EngineDocuments final : public DocumentPort {
 public:
  // db_ is read from store_, not from the moved-from parameter; this works only because store_ is
  // declared before db_.
  explicit EngineDocuments(std::shared_ptr<document::DocumentStore> store) : store_(std::move(store)), db_(store_->db()) {}

  asio::awaitable<bool> exists(std::string doc_id) override { co_return co_await store_->exists(doc_id); }
  // No owner column: the creator's role is the access.creator grant the caller makes, which
  // ownership would otherwise override with owner rights.
  asio::awaitable<void> create_document(std::string doc_id, std::string) override {
    std::optional<std::string> owner;
    co_await store_->create_document(doc_id, std::move(owner));
  }
  // The third argument is ignored and both optional fields are passed empty; only the record's
  // inserted flag is returned.
  asio::awaitable<bool> create_child(std::string parent_id, std::string child_id, std::string) override {
    auto record = co_await store_->create_child(parent_id, child_id, std::nullopt, std::nullopt);
    co_return record.inserted;
  }
  asio::awaitable<std::shared_ptr<LiveDocument>> get_or_load(std::string doc_id) override {
    auto handle = co_await store_->get_or_load(doc_id);
    co_return std::make_shared<EngineDocument>(std::move(handle), store_);
  }
  // Returns null rather than loading when the store has no live handle for doc_id.
  std::shared_ptr<LiveDocument> get_loaded(const std::string& doc_id) override {
    auto handle = store_->get_loaded(doc_id);
    if (!handle) return nullptr;
    return std::make_shared<EngineDocument>(std::move(handle), store_);
  }
  void mark_dirty(const std::string& doc_id) override { store_->mark_dirty(doc_id); }
  bool begin_write() override { return store_->begin_write(); }
  void end_write() override { store_->end_write(); }

  // doc_id is a by-value coroutine parameter, so the reference capture outlives the awaited run;
  // only the mode is kept from the lookup.
  asio::awaitable<config::EncryptionMode> effective_encryption_mode(std::string doc_id) override {
    auto found = co_await db_.run([&](db::Conn& c) { return db::effective_encryption_mode(c, doc_id); });
    co_return found.mode;
  }
  asio::awaitable<std::int64_t> append_update(std::string doc_id, Bytes update) override {
    co_return co_await db_.run([&](db::Conn& c) { return db::append_update(c, doc_id, update); });
  }
  asio::awaitable<std::int64_t> count_updates(std::string doc_id) override {
    co_return co_await db_.run([&](db::Conn& c) {
      return c.scalar<std::int64_t>("SELECT COUNT(*) FROM doc_updates WHERE doc_id = $1", {doc_id});
    });
  }
  // db::replace_updates takes the data before base_seq, the reverse of this method's parameter
  // order.
  asio::awaitable<void> replace_updates(std::string doc_id, std::optional<std::int64_t> base_seq, Bytes data) override {
    co_await db_.run([&](db::Conn& c) { db::replace_updates(c, doc_id, data, base_seq); });
  }

 private:
  std::shared_ptr<document::DocumentStore> store_;
  db::Db db_;
};

class DbAccounts final : public AccountPort {
 public:
  explicit DbAccounts(db::Db db) : db_(std::move(db)) {}

  // Three outcomes: nullopt for an unknown user, true when revoked, false otherwise.
  asio::awaitable<std::optional<bool>> is_user_revoked(std::string user_id) override {
    auto status = co_await db_.run([&](db::Conn& c) { return db::is_user_revoked(c, user_id); });
    if (status == db::UserRevocationStatus::Missing) co_return std::nullopt;
    co_return status == db::UserRevocationStatus::Revoked;
  }
  asio::awaitable<std::optional<KeyOwner>> find_user_by_key(std::string public_key) override {
    auto row = co_await db_.run([&](db::Conn& c) { return db::find_user_by_key(c, public_key); });
    if (!row) co_return std::nullopt;
    // The user's and the key's revocation flags are carried separately.
    co_return KeyOwner{row->u_id, row->u_username, row->u_role, row->u_revoked, row->k_revoked};
  }
  // Only owner, editor and admin rows count as write grants.
  asio::awaitable<std::int64_t> count_write_grants(std::string user_id) override {
    co_return co_await db_.run([&](db::Conn& c) {
      return c.scalar<std::int64_t>(
          "SELECT COUNT(*) FROM permissions WHERE user_id = $1 AND role IN ('owner', 'editor', 'admin')", {user_id});
    });
  }

 private:
  db::Db db_;
};

}  // namespace

std::shared_ptr<DocumentPort> make_engine_documents(std::shared_ptr<document::DocumentStore> store) {
  return std::make_shared<EngineDocuments>(std::move(store));
}

std::shared_ptr<AccountPort> make_db_accounts(db::Db db) { return std::make_shared<DbAccounts>(std::move(db)); }

}  // namespace tandemquill::sync
