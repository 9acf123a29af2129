/*
 * Gives every Extension hook a default body that finishes at once, and makes ExtensionManager run
 * each hook across its extensions in list order. A ServerError from a hook passes through
 * unchanged and the remaining extensions are skipped. Any other exception counts as a panic: it is
 * logged and replaced by an internal error naming the extension and the hook. before_update
 * differs from the other hooks because each extension may replace the update bytes that the next
 * one sees.
 */
#include "tandemquill/extension.hpp"

#include <fmt/format.h>

#include "tandemquill/log.hpp"

namespace tandemquill::extension {

// ---- default hooks: succeed at once, no effect ----

Task<> Extension::on_configure(const config::Config&) const { co_return; }
Task<> Extension::on_listen(std::string_view) const { co_return; }
Task<> Extension::on_server_ready(std::shared_ptr<document::DocumentStore>) const { co_return; }
Task<> Extension::on_request(const RequestContext&) const { co_return; }
Task<> Extension::on_upgrade(const UpgradeContext&) const { co_return; }
Task<> Extension::on_auth(const AuthContext&) const { co_return; }
Task<> Extension::on_user_register(const UserRegisterContext&) const { co_return; }
Task<> Extension::on_user_login(const UserLoginContext&) const { co_return; }
Task<> Extension::on_connect(const ConnectContext&) const { co_return; }
Task<> Extension::connected(const ConnectContext&) const { co_return; }
Task<> Extension::on_disconnect(const DisconnectContext&) const { co_return; }
Task<> Extension::on_load_document(const LoadContext&) const { co_return; }
Task<> Extension::after_load_document(const LoadContext&) const { co_return; }
Task<> Extension::on_document_create(const DocumentContext&) const { co_return; }
Task<> Extension::on_document_delete(const DocumentContext&) const { co_return; }
Task<> Extension::on_store_document(const StoreContext&) const { co_return; }
Task<> Extension::after_unload_document(const UnloadContext&) const { co_return; }
Task<> Extension::on_snapshot_create(const SnapshotContext&) const { co_return; }
Task<> Extension::on_snapshot_restore(const SnapshotVersionContext&) const { co_return; }
Task<> Extension::on_snapshot_prune(const SnapshotPruneContext&) const { co_return; }
Task<> Extension::on_snapshot_delete(const SnapshotVersionContext&) const { co_return; }
Task<> Extension::on_document_metadata_update(const MetadataUpdateContext&) const { co_return; }
Task<> Extension::on_permission_resolve(PermissionResolveContext&) const { co_return; }
Task<> Extension::on_permission_change(const PermissionChangeContext&) const { co_return; }
Task<> Extension::on_subdoc_create(const SubdocContext&) const { co_return; }
Task<> Extension::on_upload(const UploadContext&) const { co_return; }
Task<> Extension::after_upload(const UploadContext&) const { co_return; }
Task<> Extension::on_upload_delete(const UploadDeleteContext&) const { co_return; }
Task<> Extension::before_handle_message(const MessageContext&) const { co_return; }
// No value means the extension keeps the update it was given.
Task<std::optional<std::vector<std::uint8_t>>> Extension::before_update(const UpdateContext&) const {
  co_return std::nullopt;
}
Task<> Extension::on_update(const UpdateContext&) const { co_return; }
Task<> Extension::on_awareness(const AwarenessContext&) const { co_return; }
Task<> Extension::on_stateless(const StatelessContext&) const { co_return; }
Task<> Extension::before_broadcast_stateless(const StatelessBroadcastContext&) const { co_return; }
Task<> Extension::on_destroy() const { co_return; }
// The default extension contributes no router.
std::shared_ptr<server::Router> Extension::routes(std::shared_ptr<AppState>) const { return nullptr; }

// Logs at error level and returns the error without throwing it; callers decide to throw.
ServerError hook_panic_error(std::string_view extension, std::string_view hook) {
  log::error("tandemquill::extension", "extension hook panicked; aborting operation",
             {{"extension", extension}, {"hook", hook}});
  return ServerError::internal(fmt::format("extension '{}' panicked in {}", extension, hook));
}

namespace {

using List = std::vector<std::unique_ptr<Extension>>;

// Runs `call` on every extension in order. A ServerError stops the run unchanged; anything
// else thrown is a panic, turned into the guard's error.
template <class Call>
Task<> run_hook(const List& list, std::string_view hook, Call call) {
  // Extensions run one after another, each awaited before the next starts, so a later extension
  // never runs when an earlier one has thrown.
  for (const auto& ext : list) {
    bool panicked = false;
    try {
      co_await call(*ext);
    } catch (const ServerError&) {
      throw;
    } catch (...) {
      panicked = true;  // the payload is released unread
    }
    // The error is thrown after the catch block has ended, so the caught exception is already
    // destroyed when the new one is built.
    if (panicked) throw hook_panic_error(ext->name(), hook);
  }
}

}  // namespace

// The hook's name is turned into a string, so an error reports the hook in the same spelling as
// the method. Every extension receives the same ctx object.
#define TQ_DISPATCH(hook, Ctx)                                                                   \
  Task<> ExtensionManager::hook(Ctx ctx) const {                                                \
    return run_hook(extensions_, #hook, [&ctx](const Extension& e) { return e.hook(ctx); });    \
  }

// on_server_ready and on_destroy are written out below instead of through the macro: the first
// takes a shared_ptr and the second has no context.
TQ_DISPATCH(on_configure, const config::Config&)
TQ_DISPATCH(on_listen, std::string_view)
TQ_DISPATCH(on_request, const RequestContext&)
TQ_DISPATCH(on_upgrade, const UpgradeContext&)
TQ_DISPATCH(on_auth, const AuthContext&)
TQ_DISPATCH(on_user_register, const UserRegisterContext&)
TQ_DISPATCH(on_user_login, const UserLoginContext&)
TQ_DISPATCH(on_connect, const ConnectContext&)
TQ_DISPATCH(connected, const ConnectContext&)
TQ_DISPATCH(on_disconnect, const DisconnectContext&)
TQ_DISPATCH(on_load_document, const LoadContext&)
TQ_DISPATCH(after_load_document, const LoadContext&)
TQ_DISPATCH(on_document_create, const DocumentContext&)
TQ_DISPATCH(on_document_delete, const DocumentContext&)
TQ_DISPATCH(on_store_document, const StoreContext&)
TQ_DISPATCH(after_unload_document, const UnloadContext&)
TQ_DISPATCH(on_snapshot_create, const SnapshotContext&)
TQ_DISPATCH(on_snapshot_restore, const SnapshotVersionContext&)
TQ_DISPATCH(on_snapshot_prune, const SnapshotPruneContext&)
TQ_DISPATCH(on_snapshot_delete, const SnapshotVersionContext&)
TQ_DISPATCH(on_document_metadata_update, const MetadataUpdateContext&)
TQ_DISPATCH(on_permission_resolve, PermissionResolveContext&)
TQ_DISPATCH(on_permission_change, const PermissionChangeContext&)
TQ_DISPATCH(on_subdoc_create, const SubdocContext&)
TQ_DISPATCH(on_upload, const UploadContext&)
TQ_DISPATCH(after_upload, const UploadContext&)
TQ_DISPATCH(on_upload_delete, const UploadDeleteContext&)
TQ_DISPATCH(before_handle_message, const MessageContext&)
TQ_DISPATCH(on_update, const UpdateContext&)
TQ_DISPATCH(on_awareness, const AwarenessContext&)
TQ_DISPATCH(on_stateless, const StatelessContext&)
TQ_DISPATCH(before_broadcast_stateless, const StatelessBroadcastContext&)

#undef TQ_DISPATCH

Task<> ExtensionManager::on_server_ready(const std::shared_ptr<document::DocumentStore>& store) const {
  // Each extension gets its own reference to the store.
  return run_hook(extensions_, "on_server_ready", [&store](const Extension& e) { return e.on_server_ready(store); });
}

Task<> ExtensionManager::on_destroy() const {
  return run_hook(extensions_, "on_destroy", [](const Extension& e) { return e.on_destroy(); });
}

// Replacements chain: if A returns X, B returns nothing and C returns Y, then B and C both see X
// and the result is Y. If no extension replaces the update, the result is empty and the caller
// keeps the original bytes.
Task<std::optional<std::vector<std::uint8_t>>> ExtensionManager::before_update(const UpdateContext& ctx) const {
  std::optional<std::vector<std::uint8_t>> replacement;
  for (const auto& ext : extensions_) {
    // The span points into the current replacement. A new context is built on each pass, so later
    // moves of replacement never leave a span pointing at old bytes.
    UpdateContext call_ctx{ctx.doc_id, ctx.user_id, replacement ? std::span<const std::uint8_t>(*replacement) : ctx.update,
                           0};
    // data_len is the size of the bytes this extension actually sees, whether those are the
    // original update or a replacement.
    call_ctx.data_len = call_ctx.update.size();
    bool panicked = false;
    try {
      auto result = co_await ext->before_update(call_ctx);
      if (result) replacement = std::move(result);
    } catch (const ServerError&) {
      throw;
    } catch (...) {
      panicked = true;
    }
    // This is the same panic handling as run_hook, repeated here because the result of each call
    // has to be kept.
    if (panicked) throw hook_panic_error(ext->name(), "before_update");
  }
  co_return replacement;
}

}  // namespace tandemquill::extension
