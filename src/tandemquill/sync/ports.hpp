// What a collaboration session needs of the rest of the server, as small interfaces: the
// loaded document and its channels, the document store with the document data, and the
// account lookups. The server wires them to the document engine and storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tandemquill/config.hpp"

namespace tandemquill::extension {
class ExtensionManager;
}
namespace tandemquill::identity {
class IdentityService;
}
namespace tandemquill::revocation {
class RevocationCache;
class RevocationWatcher;
}
namespace tandemquill::permission {
class PermissionResolver;
}

namespace tandemquill::sync {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Frame = std::shared_ptr<const Bytes>;
using SessionId = std::uint64_t;

inline Frame make_frame(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

struct Lagged {
  std::uint64_t missed = 0;
};
struct ChannelClosed {};
using BroadcastItem = std::variant<Frame, Lagged, ChannelClosed>;

// A receiver of a document's broadcast channel. A reader waits by leaving a callback, so an
// idle session holds no task.
class BroadcastSource {
 public:
  virtual ~BroadcastSource() = default;
  // The next item without waiting; none while nothing is pending.
  virtual std::optional<BroadcastItem> try_recv() = 0;
  // Calls `ready` once, posted to `ex` (never inline), when try_recv() has something or the
  // source was closed. One wait at a time.
  virtual void wait_ready(boost::asio::any_io_executor ex, std::function<void()> ready) = 0;
  // Stops receiving at once: the channel no longer counts this receiver (so an idle document
  // can unload), a pending wait is called, and try_recv() gives ChannelClosed.
  virtual void close() = 0;
};

// What a session's own queue gives: a frame, or ChannelClosed once the document dropped the
// session and the queue is drained.
using SessionItem = std::variant<Frame, ChannelClosed>;

// The receiver of one session's own queue.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The next item without waiting; none while the queue is empty and open.
  virtual std::optional<SessionItem> try_recv() = 0;
  // As for BroadcastSource.
  virtual void wait_ready(boost::asio::any_io_executor ex, std::function<void()> ready) = 0;
  // Stops receiving at once: a pending wait is called and try_recv() gives ChannelClosed.
  virtual void close() = 0;
};

// A loaded document. Commands may be awaited from any task.
class LiveDocument {
 public:
  virtual ~LiveDocument() = default;
  virtual boost::asio::awaitable<Bytes> state_vector() = 0;
  virtual boost::asio::awaitable<Bytes> encode_diff(Bytes state_vector) = 0;
  virtual boost::asio::awaitable<Bytes> encode_full_state() = 0;
  virtual boost::asio::awaitable<std::uint64_t> full_state_size() = 0;
  // Applies the update unless the document would then exceed `size_limit` bytes (0: no
  // limit): that throws QuotaExceeded "document {} exceeds size limit ({} > {} bytes)" and
  // changes nothing. True when the document changed. An applied update publishes `publish`
  // (when given) to every subscribed session, in the order updates are applied; with
  // `publish_unchanged` false only when it changed the document.
  virtual boost::asio::awaitable<bool> apply_update(Bytes update, std::uint64_t size_limit, Frame publish = nullptr,
                                                    bool publish_unchanged = true) = 0;
  // Publishes to every subscribed session of the document; never waits.
  virtual void broadcast(Frame frame) = 0;
  virtual std::unique_ptr<BroadcastSource> subscribe() = 0;
  virtual std::unique_ptr<SessionSource> register_session(std::string key, SessionId session) = 0;
  virtual void unregister_session(SessionId session) = 0;
};

// The document store and the document data of storage. Failures are ServerError.
class DocumentPort {
 public:
  virtual ~DocumentPort() = default;
  virtual boost::asio::awaitable<bool> exists(std::string doc_id) = 0;
  // A top-level document without an owner; Conflict when it already exists.
  virtual boost::asio::awaitable<void> create_document(std::string doc_id, std::string creator) = 0;
  // True when the child was created, false when it already existed under this parent;
  // Conflict when it exists under another one.
  virtual boost::asio::awaitable<bool> create_child(std::string parent_id, std::string child_id,
                                                    std::string creator) = 0;
  // NotFound when the document does not exist.
  virtual boost::asio::awaitable<std::shared_ptr<LiveDocument>> get_or_load(std::string doc_id) = 0;
  // Never loads.
  virtual std::shared_ptr<LiveDocument> get_loaded(const std::string& doc_id) = 0;
  virtual void mark_dirty(const std::string& doc_id) = 0;
  // Bracket an apply and its dirty mark; false once the store takes no more writes (the end
  // of a shutdown), when the update must not be applied.
  virtual bool begin_write() { return true; }
  virtual void end_write() {}

  virtual boost::asio::awaitable<config::EncryptionMode> effective_encryption_mode(std::string doc_id) = 0;
  // The new row's sequence number (the first row is 0).
  virtual boost::asio::awaitable<std::int64_t> append_update(std::string doc_id, Bytes update) = 0;
  virtual boost::asio::awaitable<std::int64_t> count_updates(std::string doc_id) = 0;
  virtual boost::asio::awaitable<void> replace_updates(std::string doc_id, std::optional<std::int64_t> base_seq,
                                                       Bytes data) = 0;
};

// Account lookups of the handshake and the subscription.
class AccountPort {
 public:
  virtual ~AccountPort() = default;
  // None: no such user.
  virtual boost::asio::awaitable<std::optional<bool>> is_user_revoked(std::string user_id) = 0;
  struct KeyOwner {
    std::string user_id;
    std::string username;
    std::string role;
    bool user_revoked = false;
    bool key_revoked = false;
  };
  virtual boost::asio::awaitable<std::optional<KeyOwner>> find_user_by_key(std::string public_key) = 0;
  // Grants of owner, editor or admin the user holds anywhere.
  virtual boost::asio::awaitable<std::int64_t> count_write_grants(std::string user_id) = 0;
};

// Everything a session reaches, shared by all sessions of the server.
struct SyncServices {
  std::shared_ptr<DocumentPort> documents;
  std::shared_ptr<AccountPort> accounts;
  std::shared_ptr<const permission::PermissionResolver> permissions;
  std::shared_ptr<const extension::ExtensionManager> extensions;  // never null
  std::shared_ptr<identity::IdentityService> identity;
  std::shared_ptr<revocation::RevocationCache> revoked;
  // Ends sessions whose token or account is revoked; none: sessions are not watched.
  std::shared_ptr<revocation::RevocationWatcher> revocation_watch;
  std::function<std::shared_ptr<const config::Config>()> config;  // the live configuration

  SessionId next_session_id() const { return next_session_->fetch_add(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<SessionId>> next_session_ = std::make_shared<std::atomic<SessionId>>(1);
};

}  // namespace tandemquill::sync
