// Creating and deleting documents, and the row lookups other subsystems ask for.
#include "tandemquill/db/doc_delete.hpp"
#include "tandemquill/db/doc_meta.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/document/detail/transition.hpp"
#include "tandemquill/document/store.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/sync/frame.hpp"

namespace tandemquill::document {

namespace {

constexpr std::string_view kTarget = "tandemquill::document";

DocRecord record_of(const db::DocumentRow& r) {
  return DocRecord{r.id, r.parent_id, r.doc_type, r.label, r.public_access, r.description, r.owner_id, r.kind, false};
}

}  // namespace

Task<bool> DocumentStore::exists(std::string_view id_view) {
  std::string id = canonical_doc_id(id_view);
  co_return co_await db_.run([&](db::Conn& c) { return db::document_exists(c, id); });
}

Task<std::optional<DocRecord>> DocumentStore::get_document_row(std::string_view id_view) {
  std::string id = canonical_doc_id(id_view);
  auto row = co_await db_.run([&](db::Conn& c) { return db::get_document(c, id); });
  if (!row) co_return std::nullopt;
  co_return record_of(*row);
}

Task<DocRecord> DocumentStore::create_document(std::string_view id_view, std::optional<std::string> owner) {
  std::string id = canonical_doc_id(id_view);
  const std::string root(types::kRootDocId);
  bool present = co_await db_.run([&](db::Conn& c) { return db::document_exists(c, id); });
  if (present) throw ServerError::conflict(fmt::format("document {} already exists", id));
  co_await db_.run([&](db::Conn& c) { db::create_document(c, id, std::string_view(root), std::nullopt, std::nullopt); });
  if (owner)
    co_await db_.run([&](db::Conn& c) { db::update_document_meta(c, id, std::nullopt, std::nullopt, std::string_view(*owner), std::nullopt); });
  DocRecord record;
  record.id = id;
  record.parent_id = root;
  record.owner_id = std::move(owner);
  record.inserted = true;
  co_return record;
}

Task<DocRecord> DocumentStore::create_child(std::string_view parent_view, std::string_view child_view,
                                            std::optional<std::string> doc_type, std::optional<std::string> label) {
  std::string parent = canonical_doc_id(parent_view);
  std::string child = canonical_doc_id(child_view);
  bool parent_exists = co_await db_.run([&](db::Conn& c) { return db::document_exists(c, parent); });
  if (!parent_exists) throw ServerError::not_found(fmt::format("parent document {} not found", parent));
  bool child_exists = co_await db_.run([&](db::Conn& c) { return db::document_exists(c, child); });
  if (!child_exists) {
    auto ancestors = co_await db_.run([&](db::Conn& c) { return db::ancestor_ids(c, parent); });
    if (child == parent || std::find(ancestors.begin(), ancestors.end(), child) != ancestors.end())
      throw ServerError::hierarchy_cycle();
    bool inserted = co_await db_.run([&](db::Conn& c) {
      try {
        auto opt = [](const std::optional<std::string>& v) { return v ? std::optional<std::string_view>(*v) : std::nullopt; };
        db::create_document(c, child, std::string_view(parent), opt(doc_type), opt(label));
        return true;
      } catch (const db::DbError& e) {
        // Another creator inserted the same child first.
        if (e.is_unique_violation()) return false;
        throw;
      }
    });
    if (inserted) co_return DocRecord{child, parent, std::move(doc_type), std::move(label), {}, {}, {}, {}, true};
  }
  auto stored_parent = co_await db_.run([&](db::Conn& c) { return db::get_parent_id(c, child); });
  if (stored_parent && *stored_parent == parent) {
    DocRecord record;
    record.id = child;
    record.parent_id = parent;
    co_return record;
  }
  throw ServerError::conflict(fmt::format("document {} already exists under a different parent", child));
}

Task<void> DocumentStore::delete_document(std::string_view id_view) {
  std::string id = canonical_doc_id(id_view);
  // Every document chains up to the root: its row going would cascade the whole tree away.
  // Checked on the canonical form, so no spelling of the nil UUID slips past.
  if (id == types::kRootDocId) throw ServerError::invalid_input("cannot delete the reserved server root document");
  // The subtree is read before its rows go; the rows go before memory is torn down, so a
  // failed delete leaves every document as it was.
  auto subtree = co_await db_.run([&](db::Conn& c) { return db::subtree_ids(c, id); });
  try {
    co_await db_.run([&](db::Conn& c) { db::delete_meta_index_subtree(c, id); });
  } catch (const std::exception& e) {
    log::warn(kTarget, "delete: meta-index cleanup failed", {{"doc_id", id}, {"error", e.what()}});
  }
  co_await db_.run([&](db::Conn& c) { db::delete_document_row(c, id); });

  // Under each id's gate, so a load that was reading storage cannot register the document
  // afterwards; retired actors pass later writes on to a load, which now finds no row.
  std::vector<std::pair<std::string, std::shared_ptr<DocHandle>>> affected;
  for (auto& doc : subtree) {
    auto transition = co_await detail::Transition::enter(gates_, doc);
    auto h = get_loaded(doc);
    if (!h) continue;
    dirty_.remove(doc);
    docs_.remove_if_same(doc, h);
    affected.emplace_back(std::move(doc), std::move(h));
  }
  for (auto& [doc, h] : affected) h->broadcast(make_frame(sync::encode_close_message(doc, "doc_deleted")));
  for (auto& [doc, h] : affected) {
    try {
      co_await h->retire_discarding();
    } catch (const std::exception&) {
      // A dead actor takes no writes anyway.
    }
  }
}

}  // namespace tandemquill::document
