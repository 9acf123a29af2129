/*
 * Reads and writes rows of the documents table and walks the parent chain. Every full-row read
 * shares one column list that DocumentRow::decode reads by name. The upward walks (ancestors and
 * inherited public access) are single recursive queries bounded by depth. move_document relies on
 * ancestor_ids to refuse moves that would close a loop. Listings skip soft-deleted rows, while
 * lookups by id do not.
 */
#include "tandemquill/db/documents.hpp"

#include <algorithm>

#include "tandemquill/db/row_limit.hpp"
#include "tandemquill/db/write_scope.hpp"

namespace tandemquill::db {

namespace {
// DocumentRow::decode reads these columns by name, so a new field must be added both here and
// there.
constexpr std::string_view kSelectDocument =
    "SELECT id, parent_id, doc_type, label, public_access, description, owner_id, kind FROM documents";

std::vector<DocumentRow> decode_all(const std::vector<Row>& rows) {
  std::vector<DocumentRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(DocumentRow::decode(r));
  return out;
}
}  // namespace

// Only id is required; a NULL in any other column becomes nullopt.
DocumentRow DocumentRow::decode(const Row& r) {
  return {r.get<std::string>("id"),
          r.get<std::optional<std::string>>("parent_id"),
          r.get<std::optional<std::string>>("doc_type"),
          r.get<std::optional<std::string>>("label"),
          r.get<std::optional<std::string>>("public_access"),
          r.get<std::optional<std::string>>("description"),
          r.get<std::optional<std::string>>("owner_id"),
          r.get<std::optional<std::string>>("kind")};
}

std::string root_document_id() { return std::string(types::kRootDocId); }

bool is_root_document_id(std::string_view id) noexcept { return id == types::kRootDocId; }

void create_document(Conn& c, std::string_view id, std::optional<std::string_view> parent_id,
                     std::optional<std::string_view> doc_type, std::optional<std::string_view> label,
                     std::int64_t now) {
  // created_at is the key that list_children and list_documents_by_kind order by.
  c.execute("INSERT INTO documents (id, parent_id, doc_type, label, created_at) VALUES ($1, $2, $3, $4, $5)",
            {id, parent_id, doc_type, label, now});
}

bool document_exists(Conn& c, std::string_view id) {
  // There is no deleted_at filter, so a soft-deleted row still counts as existing.
  return c.scalar<std::int64_t>("SELECT COUNT(*) FROM documents WHERE id = $1", {id}) > 0;
}

std::optional<DocumentRow> get_document(Conn& c, std::string_view id) {
  // No deleted_at filter is applied, so soft-deleted documents are returned too.
  auto r = c.query_opt(std::string(kSelectDocument) + " WHERE id = $1", {id});
  if (!r) return std::nullopt;
  return DocumentRow::decode(*r);
}

std::optional<types::DocId> get_parent_id(Conn& c, std::string_view id) {
  auto r = c.query_opt("SELECT parent_id FROM documents WHERE id = $1", {id});
  if (!r) return std::nullopt;
  return r->get<std::optional<std::string>>(std::size_t{0});
}

std::vector<types::DocId> ancestor_ids(Conn& c, std::string_view id) {
  // One statement instead of one per level: the same ids as walking parent by parent (a parent
  // without a row still ends the list), read from one consistent state of the tree. The rows at
  // depths 0..63 name at most 64 parents; the 64th means the walk went too far.
  auto rows = c.query(
      "WITH RECURSIVE path(id, parent_id, depth) AS ( SELECT id, parent_id, 0 FROM documents WHERE id = $1 UNION ALL "
      "SELECT d.id, d.parent_id, p.depth + 1 FROM documents d JOIN path p ON d.id = p.parent_id WHERE p.depth < 63 ) "
      "SELECT parent_id FROM path WHERE parent_id IS NOT NULL ORDER BY depth ASC",
      {id});
  // Example: for a chain document, P1, P2, root, the walk yields four rows at depths 0 to 3. The
  // root's NULL parent is filtered out, leaving P1, P2, root. Reaching 64 rows means the walk hit
  // its cap, which is treated as a cycle.
  if (rows.size() >= static_cast<std::size_t>(kMaxTreeDepth)) throw ServerError::hierarchy_cycle();
  std::vector<types::DocId> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(r.get<std::string>(std::size_t{0}));
  return out;
}

std::vector<DocumentRow> list_children(Conn& c, std::string_view parent_id) {
  // Direct children only. The order is by creation time, oldest first.
  return decode_all(c.query(
      std::string(kSelectDocument) + " WHERE parent_id = $1 AND deleted_at IS NULL ORDER BY created_at ASC", {parent_id}));
}

std::vector<DocumentRow> list_documents_by_kind(Conn& c, std::string_view kind, std::int64_t limit) {
  // Unlike list_children this filters by kind across the whole tree rather than under one parent.
  return decode_all(
      c.query(std::string(kSelectDocument) + " WHERE kind = $1 AND deleted_at IS NULL ORDER BY created_at ASC LIMIT $2",
              {kind, row_limit(limit)}));
}

void update_document_meta(Conn& c, std::string_view id, std::optional<std::string_view> label,
                          std::optional<std::string_view> description, std::optional<std::string_view> owner_id,
                          std::optional<std::string_view> kind, std::int64_t now) {
  // COALESCE keeps the stored value for each argument passed as none, so this call can never clear
  // a field to NULL.
  c.execute(
      "UPDATE documents SET label = COALESCE($2, label), description = COALESCE($3, description), "
      "owner_id = COALESCE($4, owner_id), kind = COALESCE($5, kind), updated_at = $6 WHERE id = $1",
      {id, label, description, owner_id, kind, now});
}

void set_public_access(Conn& c, std::string_view id, std::optional<std::string_view> public_access) {
  // Writes the value exactly as given, NULL included, unlike the COALESCE update above.
  c.execute("UPDATE documents SET public_access = $2 WHERE id = $1", {id, public_access});
}

std::optional<std::string> effective_public_access(Conn& c, std::string_view id) {
  // Example: own value NULL, parent NULL, grandparent 'read' gives 'read'. An id with no row, or
  // no value within 64 levels, gives nullopt.
  auto r = c.query_opt(
      "WITH RECURSIVE path(id, parent_id, depth, public_access) AS ( SELECT id, parent_id, 0, public_access FROM "
      "documents WHERE id = $1 UNION ALL SELECT d.id, d.parent_id, p.depth + 1, d.public_access FROM documents d JOIN "
      "path p ON d.id = p.parent_id WHERE p.depth < 64 ) SELECT public_access FROM path WHERE public_access IS NOT "
      "NULL ORDER BY depth ASC LIMIT 1",
      {id});
  if (!r) return std::nullopt;
  return r->get<std::optional<std::string>>(std::size_t{0});
}

bool move_document(Conn& c, std::string_view id, std::string_view new_parent_id) {
  // These refusals happen before any query, so the root and a self-move never open a transaction.
  if (is_root_document_id(id) || id == new_parent_id) throw ServerError::hierarchy_cycle();
  WriteScope tx(c);
  // Moves run one at a time, so two crossing moves cannot build a loop between them.
  if (c.is_postgres()) c.execute("SELECT pg_advisory_xact_lock(3101, 0)");
  // If id is among the new parent's ancestors, the new parent lies inside id's subtree and the
  // move would close a loop. ancestor_ids itself throws when the new parent's chain is already 64
  // deep.
  auto above = ancestor_ids(c, new_parent_id);
  if (std::find(above.begin(), above.end(), id) != above.end()) throw ServerError::hierarchy_cycle();
  // Zero affected rows means no document has this id.
  bool moved = c.execute("UPDATE documents SET parent_id = $2 WHERE id = $1", {id, new_parent_id}) > 0;
  tx.commit();
  return moved;
}

}  // namespace tandemquill::db
