// Loading a document into the store: the resident handle at once, otherwise the stored state
// read into a new actor between the load hooks.
#include "crdt/doc.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/db/encryption.hpp"
#include "tandemquill/db/updates.hpp"
#include "tandemquill/db/snapshots.hpp"
#include "tandemquill/document/detail/transition.hpp"
#include "tandemquill/document/store.hpp"
#include "tandemquill/extension.hpp"

namespace tandemquill::document {

namespace {

// One UUID has one spelling in the registry; other ids pass unchanged. Only the lengths of
// the simple, braced and URN forms (and upper-case hex) need a parse.
bool is_canonical_or_not_uuid(std::string_view id) {
  switch (id.size()) {
    case 36:
      for (char c : id)
        if (c >= 'A' && c <= 'F') return false;
      return true;
    case 32:
    case 38:
    case 45:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string canonical_doc_id(std::string_view id) {
  if (is_canonical_or_not_uuid(id)) return std::string(id);
  return types::canonical_uuid(id).value_or(std::string(id));
}

Task<std::shared_ptr<DocHandle>> DocumentStore::get_or_load(std::string_view id) {
  if (is_canonical_or_not_uuid(id)) {
    if (auto h = docs_.get(id)) co_return std::move(*h);
  }
  co_return co_await load(canonical_doc_id(id));
}

Task<std::shared_ptr<DocHandle>> DocumentStore::load(std::string id) {
  if (auto h = docs_.get(id)) co_return std::move(*h);
  // Waits for an unload of the id to finish writing; concurrent loads of one id read storage once.
  auto transition = co_await detail::Transition::enter(gates_, id);
  if (auto h = docs_.get(id)) co_return std::move(*h);

  bool exists = co_await db_.run([&](db::Conn& c) { return db::document_exists(c, id); });
  if (!exists) throw ServerError::not_found(fmt::format("document {} not found", id));
  auto parent = co_await db_.run([&](db::Conn& c) { return db::get_parent_id(c, id); });

  DocRecord record;
  record.id = id;
  record.parent_id = parent;
  extension::LoadContext ctx{id, false};
  co_await extensions_->on_load_document(ctx);

  bool e2e = false;
  try {
    auto mode = co_await db_.run([&](db::Conn& c) { return db::effective_encryption_mode(c, id); });
    e2e = mode.mode == db::EncryptionMode::e2e;
  } catch (const ServerError&) {
    // An unreadable setting loads the document as a plain one.
  }

  auto broadcast = broadcast_entry(id);
  auto handle = DocHandle::spawn(std::move(record), nullptr, actor_settings(), e2e, std::move(broadcast), executor_, clock_,
                                 batch_limit_);
  handle->set_store(weak_from_this());

  bool compact = false;
  if (!e2e) {
    // The log is read before the snapshot: a snapshot stored in between (which clears the log)
    // holds every row it cleared, so nothing falls between the two reads.
    auto updates = co_await db_.run([&](db::Conn& c) { return db::load_updates(c, id); });
    // The newest snapshot counts also with snapshots switched off, since an automatic snapshot
    // taken while they were on cleared the log it folded in.
    auto snapshot = co_await db_.run([&](db::Conn& c) { return db::latest_snapshot(c, id); });
    // Every snapshot is taken from the live document, so it holds every row logged before it:
    // those apply twice, harmlessly. Choosing rows by time instead would drop the ones stamped
    // before the snapshot's second by a clock that stepped back.
    if (snapshot) {
      co_await handle->apply_update(snapshot->data);
      snapshot->data = {};
    }
    ctx.is_new = !snapshot && updates.empty();
    for (auto& u : updates) {
      if (u.empty()) continue;  // nothing to apply, and the actor refuses empty updates
      co_await handle->apply_update(u);
      u = {};
    }
    // Storage holds exactly what was read, so an unload of an untouched document writes nothing.
    handle->set_persisted(co_await handle->persisted_state_now());
    const bool snapshots_on = snapshots_config().enabled;
    if (snapshot && snapshots_on) {
      handle->set_last_snapshot_at(snapshot->created_at);
      handle->set_last_snapshot_version(snapshot->version);
    }
    // With snapshots off the log alone must hold the state: the next pass compacts it there.
    compact = snapshot && !snapshots_on;
  }

  co_await extensions_->after_load_document(ctx);
  auto registered = loaded_entry_or_insert(id, std::move(handle));
  if (compact) mark_dirty(id);
  co_return registered;
}

}  // namespace tandemquill::document
