// Extensions: the hook interface through which extensions take part in the server's work,
// and ExtensionManager, which runs one hook over the loaded extensions.
//
// A hook succeeds by returning and fails by throwing a ServerError. The run over the list goes
// in list order, one extension at a time, and stops at the first error, which the caller gets
// unchanged. Any other exception escaping a hook is a panic: it is logged once at ERROR
// ("extension hook panicked; aborting operation", fields `extension`, `hook`) and becomes
// ServerError::internal("extension '<name>' panicked in <hook>"); the extension stays loaded
// and is called again by later runs.
//
// Hooks run inside the caller's task, so a slow hook delays that one operation; extensions are
// shared by every task of the server and must guard their own mutable state. Records are
// borrowed for the duration of the call only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tandemquill/role.hpp"
#include "tandemquill/server_error.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill {
struct AppState;
namespace config {
struct Config;
}
namespace identity {
struct Claims;
}
namespace document {
class DocumentStore;
}
namespace server {
class Router;
}
}  // namespace tandemquill

namespace tandemquill::extension {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using types::DocId;
using types::UploadId;
using types::UserId;

struct RequestContext {
  std::string method;
  std::string path;  // without the query; "/" when empty
  std::optional<std::string> client_ip;
  std::optional<std::string> request_id;
};

struct UpgradeContext {
  std::string path;  // "/ws"
};

struct AuthContext {
  std::string token;  // the credential the client presented; empty when none
  const identity::Claims* claims = nullptr;  // none on the public-key road before a token exists
};

struct UserRegisterContext {
  UserId user_id;
  std::string username;
  std::optional<std::string> email;
};

struct UserLoginContext {
  UserId user_id;
  std::string username;
};

struct ConnectContext {
  DocId doc_id;
  UserId user_id;
  bool additional_document = false;  // set for a further document on a running connection
};

struct DisconnectContext {
  DocId doc_id;
  UserId user_id;
};

struct LoadContext {
  DocId doc_id;
  bool is_new = false;  // storage held neither a snapshot nor an update
};

struct DocumentContext {
  DocId doc_id;
};

struct StoreContext {
  DocId doc_id;
  std::optional<std::int64_t> version;  // set when the flush wrote a snapshot
  std::uint64_t size_bytes = 0;
  bool full_state = false;  // the whole state (snapshot or compaction), not a delta
};

struct UnloadContext {
  DocId doc_id;
};

struct SnapshotContext {
  DocId doc_id;
  std::string trigger;  // "manual" or "auto"
  std::int64_t version = 0;
  std::uint64_t size_bytes = 0;
};

struct SnapshotVersionContext {
  DocId doc_id;
  UserId user_id;
  std::int64_t version = 0;
};

struct SnapshotPruneContext {
  DocId doc_id;
  std::vector<std::int64_t> versions;
  std::string reason;  // "count", "age", "count+age" or "tiered"
};

struct MetadataUpdateContext {
  DocId doc_id;
  UserId user_id;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> kind;
};

struct PermissionResolveContext {
  DocId doc_id;
  UserId user_id;
  std::optional<Role> role;  // the resolved role; hooks may change it
};

enum class PermissionAction : std::uint8_t { Grant, Revoke };
constexpr std::string_view action_text(PermissionAction a) { return a == PermissionAction::Grant ? "Grant" : "Revoke"; }

struct PermissionChangeContext {
  DocId doc_id;
  UserId user_id;      // who made the change
  UserId target_user;  // whose permission changed
  PermissionAction action = PermissionAction::Grant;
  std::optional<Role> role;
};

struct SubdocContext {
  DocId child_id;
  DocId parent_id;
  UserId creator;
};

struct UploadContext {
  UploadId upload_id;
  DocId doc_id;
  UserId owner;
  std::string filename;
  std::string content_hash;  // "sha256:<hex>"
  std::optional<std::string> mime_type;
  std::uint64_t size = 0;
};

struct UploadDeleteContext {
  UploadId upload_id;
  DocId doc_id;
  UserId requester;
};

struct MessageContext {
  DocId doc_id;
  UserId user_id;
};

struct UpdateContext {
  DocId doc_id;
  UserId user_id;
  std::span<const std::uint8_t> update;
  std::size_t data_len = 0;
};

struct AwarenessContext {
  DocId doc_id;
  UserId user_id;
  std::size_t message_len = 0;  // 0 for a query-awareness request
};

struct StatelessContext {
  DocId doc_id;
  UserId user_id;
  std::string_view payload;
  std::optional<std::string> role;  // the session's role name, none without a role
};

struct StatelessBroadcastContext {
  DocId doc_id;
  std::string_view payload;
  std::optional<std::vector<UserId>> target_users;  // none: all sessions, or one session
};

// The interface every extension implements. Every hook defaults to success without effect;
// an extension overrides only what it needs. Each entry says when the server calls the hook
// and what the calling operation does with its error.
class Extension {
 public:
  virtual ~Extension() = default;

  // Display name, used in the start-up banner, logs and the panic error text.
  virtual std::string name() const = 0;

  // --- start-up: on_configure, on_listen, on_server_ready, each over all extensions ---

  // Once during the build, after the database is migrated and before the signing secret is
  // set up. Error: the build ends with it.
  virtual Task<> on_configure(const config::Config& config) const;
  // Once after the route table is built and the listening address resolved; given
  // `server.bind` as written. Error: the build ends with it.
  virtual Task<> on_listen(std::string_view bind) const;
  // Once, last in the build. Error: the build ends with it.
  virtual Task<> on_server_ready(std::shared_ptr<document::DocumentStore> store) const;

  // --- HTTP ---

  // Every request, in a middleware layer before the handler. Error: the request is answered
  // with it; later extensions and the handler do not run.
  virtual Task<> on_request(const RequestContext& ctx) const;

  // --- the collaboration socket ---

  // GET /ws, before the per-IP connection cap is checked and before the upgrade.
  // Error: the upgrade request is answered with it.
  virtual Task<> on_upgrade(const UpgradeContext& ctx) const;
  // A client authenticating for one document, after its credentials were verified (token and
  // challenge roads; not the anonymous road). Error: permission denied with its display text.
  virtual Task<> on_auth(const AuthContext& ctx) const;
  // After the initial sync of a subscription was sent. Error: the subscription is dropped with
  // WARN "Connection rejected by extension for doc {}: {}".
  virtual Task<> on_connect(const ConnectContext& ctx) const;
  // Right after on_connect succeeded. Error: the subscription is dropped with
  // WARN "Extension rejected completion for doc {}: {}".
  virtual Task<> connected(const ConnectContext& ctx) const;
  // When a document session of a connection ends. Error: stops the later extensions' hooks
  // and is dropped; the clean-up goes on.
  virtual Task<> on_disconnect(const DisconnectContext& ctx) const;
  // Every frame of a subscribed document, before it is dispatched. Error: the frame is not
  // dispatched and its handling ends with the error.
  virtual Task<> before_handle_message(const MessageContext& ctx) const;
  // Every client update, before it is applied; may return replacement bytes that later
  // extensions and the apply step use instead. InvalidInput: the update is refused and the
  // client told it was not applied (SyncStatus 0); any other error fails the frame.
  virtual Task<std::optional<std::vector<std::uint8_t>>> before_update(const UpdateContext& ctx) const;
  // After a client's update was applied, before it is broadcast. Error: fails the frame; the
  // update stays applied.
  virtual Task<> on_update(const UpdateContext& ctx) const;
  // An awareness update before it is relayed (message_len = its length), or a query-awareness
  // request (message_len 0). Error: the update is not relayed; a query-awareness request is
  // dropped with WARN "query-awareness dropped: awareness rate limit exceeded".
  virtual Task<> on_awareness(const AwarenessContext& ctx) const;
  // Stateless messages that none of the server's own sub-protocols claims. Error: fails the frame.
  virtual Task<> on_stateless(const StatelessContext& ctx) const;
  // A subdocument registered on the socket (after the creator grant and its
  // on_permission_change) and a child created over REST. Error: refused over REST; on the
  // socket the frame's handling ends and the later registration steps are skipped.
  virtual Task<> on_subdoc_create(const SubdocContext& ctx) const;

  // --- accounts ---

  // Registration, with the new account's id. Error: the registration is refused.
  virtual Task<> on_user_register(const UserRegisterContext& ctx) const;
  // Password and challenge login, after the credentials were verified. Error: the login is
  // refused (a challenge login's audit record carries "extension_rejected").
  virtual Task<> on_user_login(const UserLoginContext& ctx) const;

  // --- documents ---

  // When the store loads a document into memory. Error: the load fails.
  virtual Task<> on_load_document(const LoadContext& ctx) const;
  // After the load; same record. Error: the load fails.
  virtual Task<> after_load_document(const LoadContext& ctx) const;
  // Document creation (POST /docs, fork, automatic creation on subscription). Error: refused;
  // on subscription the subscription fails.
  virtual Task<> on_document_create(const DocumentContext& ctx) const;
  // DELETE /docs/:doc_id. Error: refused.
  virtual Task<> on_document_delete(const DocumentContext& ctx) const;
  // After a flush stored a document's state (before on_snapshot_create when it wrote a
  // snapshot). Error: ignored.
  virtual Task<> on_store_document(const StoreContext& ctx) const;
  // After a document left memory. Error: ignored.
  virtual Task<> after_unload_document(const UnloadContext& ctx) const;
  // After a tree entry changed (PATCH, soft delete, restore, access change). Error: logged,
  // the change stands.
  virtual Task<> on_document_metadata_update(const MetadataUpdateContext& ctx) const;

  // --- snapshots ---

  // A snapshot was created (flush: "auto"; REST: "manual"). Error: ignored, the snapshot stands.
  virtual Task<> on_snapshot_create(const SnapshotContext& ctx) const;
  // Snapshot restore over REST. Error: refused.
  virtual Task<> on_snapshot_restore(const SnapshotVersionContext& ctx) const;
  // After retention removed snapshots during a flush (not called when it removed none).
  // Error: ignored.
  virtual Task<> on_snapshot_prune(const SnapshotPruneContext& ctx) const;
  // Snapshot deletion over REST. Error: refused.
  virtual Task<> on_snapshot_delete(const SnapshotVersionContext& ctx) const;

  // --- permissions ---

  // Whenever a user's effective role is resolved, after the stored roles were combined; may
  // change ctx.role, which the resolver reads back. Error: the resolution (and the operation
  // that asked for the role) fails.
  virtual Task<> on_permission_resolve(PermissionResolveContext& ctx) const;
  // After a grant or revocation. Error: refused in the permission endpoints and fork; ignored
  // elsewhere (creation grants, subdocuments, subscriptions).
  virtual Task<> on_permission_change(const PermissionChangeContext& ctx) const;

  // --- uploads ---

  // In the upload handler, before storing. Error: refused.
  virtual Task<> on_upload(const UploadContext& ctx) const;
  // After the upload is stored. Error: the upload is deleted again and audited as a failure.
  virtual Task<> after_upload(const UploadContext& ctx) const;
  // DELETE of an upload. Error: refused.
  virtual Task<> on_upload_delete(const UploadDeleteContext& ctx) const;

  // --- stateless sends and shutdown ---

  // Before the server sends a stateless message to a document's sessions (not for "rpc:v1:"
  // and "query:v1:" payloads of the internal brokers). Error: not sent; the sender fails.
  virtual Task<> before_broadcast_stateless(const StatelessBroadcastContext& ctx) const;
  // Once at shutdown, after the final flush; "Shutting down." follows. Error: ignored.
  virtual Task<> on_destroy() const;

  // Extra HTTP routes, merged into the route table while it is built. Default: none.
  virtual std::shared_ptr<server::Router> routes(std::shared_ptr<AppState> state) const;
};

// Logs the panic record and returns the error a panicking hook becomes.
ServerError hook_panic_error(std::string_view extension, std::string_view hook);

// The ordered list of loaded extensions; built once at start-up, read-only afterwards and
// shared by every task. Each operation runs its hook over the list as described above.
class ExtensionManager {
 public:
  ExtensionManager() = default;
  explicit ExtensionManager(std::vector<std::unique_ptr<Extension>> extensions)
      : extensions_(std::move(extensions)) {}

  bool empty() const noexcept { return extensions_.empty(); }
  std::size_t size() const noexcept { return extensions_.size(); }
  const std::vector<std::unique_ptr<Extension>>& extensions() const noexcept { return extensions_; }

  Task<> on_configure(const config::Config& config) const;
  Task<> on_listen(std::string_view bind) const;
  Task<> on_server_ready(const std::shared_ptr<document::DocumentStore>& store) const;
  Task<> on_request(const RequestContext& ctx) const;
  Task<> on_upgrade(const UpgradeContext& ctx) const;
  Task<> on_auth(const AuthContext& ctx) const;
  Task<> on_user_register(const UserRegisterContext& ctx) const;
  Task<> on_user_login(const UserLoginContext& ctx) const;
  Task<> on_connect(const ConnectContext& ctx) const;
  Task<> connected(const ConnectContext& ctx) const;
  Task<> on_disconnect(const DisconnectContext& ctx) const;
  Task<> on_load_document(const LoadContext& ctx) const;
  Task<> after_load_document(const LoadContext& ctx) const;
  Task<> on_document_create(const DocumentContext& ctx) const;
  Task<> on_document_delete(const DocumentContext& ctx) const;
  Task<> on_store_document(const StoreContext& ctx) const;
  Task<> after_unload_document(const UnloadContext& ctx) const;
  Task<> on_snapshot_create(const SnapshotContext& ctx) const;
  Task<> on_snapshot_restore(const SnapshotVersionContext& ctx) const;
  Task<> on_snapshot_prune(const SnapshotPruneContext& ctx) const;
  Task<> on_snapshot_delete(const SnapshotVersionContext& ctx) const;
  Task<> on_document_metadata_update(const MetadataUpdateContext& ctx) const;
  Task<> on_permission_resolve(PermissionResolveContext& ctx) const;
  Task<> on_permission_change(const PermissionChangeContext& ctx) const;
  Task<> on_subdoc_create(const SubdocContext& ctx) const;
  Task<> on_upload(const UploadContext& ctx) const;
  Task<> after_upload(const UploadContext& ctx) const;
  Task<> on_upload_delete(const UploadDeleteContext& ctx) const;
  Task<> before_handle_message(const MessageContext& ctx) const;
  // The replacement chain: each extension sees the bytes the previous ones left; the result is
  // the last replacement, or none when every extension kept the update.
  Task<std::optional<std::vector<std::uint8_t>>> before_update(const UpdateContext& ctx) const;
  Task<> on_update(const UpdateContext& ctx) const;
  Task<> on_awareness(const AwarenessContext& ctx) const;
  Task<> on_stateless(const StatelessContext& ctx) const;
  Task<> before_broadcast_stateless(const StatelessBroadcastContext& ctx) const;
  Task<> on_destroy() const;

 private:
  std::vector<std::unique_ptr<Extension>> extensions_;
};

}  // namespace tandemquill::extension
