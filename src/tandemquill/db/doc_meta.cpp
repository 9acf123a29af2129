/*
 * Maintains doc_meta_index, the per-child metadata rows grouped under a parent, using
 * backend-specific upserts. replace_meta_index_children deletes the parent's rows that are not in
 * the new set and upserts the rest within one write scope. delete_meta_index_subtree clears the
 * rows touching a subtree by walking documents downward. list_parent_document_ids lists the
 * parents of live non-root documents.
 */
#include "tandemquill/db/doc_meta.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tandemquill/db/write_scope.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::db {

namespace {

// SQLite stores the dates and tags as plain text and stamps updated_at with datetime('now').
constexpr std::string_view kUpsertSqlite =
    "INSERT INTO doc_meta_index (doc_id, parent_id, kind, label, priority, date_start, date_end, tags, status, "
    "assigned_to, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, datetime('now')) ON CONFLICT(doc_id) "
    "DO UPDATE SET parent_id = excluded.parent_id, kind = excluded.kind, label = excluded.label, priority = "
    "excluded.priority, date_start = excluded.date_start, date_end = excluded.date_end, tags = excluded.tags, status = "
    "excluded.status, assigned_to = excluded.assigned_to, updated_at = datetime('now')";

// Postgres casts the date texts to date and the tags text to jsonb, so a malformed value raises an
// error instead of being stored.
constexpr std::string_view kUpsertPostgres =
    "INSERT INTO doc_meta_index (doc_id, parent_id, kind, label, priority, date_start, date_end, tags, status, "
    "assigned_to, updated_at) VALUES ($1, $2, $3, $4, $5, $6::date, $7::date, $8::jsonb, $9, $10, now()) ON "
    "CONFLICT(doc_id) DO UPDATE SET parent_id = excluded.parent_id, kind = excluded.kind, label = excluded.label, "
    "priority = excluded.priority, date_start = excluded.date_start, date_end = excluded.date_end, tags = "
    "excluded.tags, status = excluded.status, assigned_to = excluded.assigned_to, updated_at = now()";

}  // namespace

// Example: (0, 3) gives $2, $3 and $4, which line up with the child ids bound after the parent id
// at $1.
std::vector<std::string> numbered_placeholders(std::size_t start, std::size_t end) {
  std::vector<std::string> out;
  for (std::size_t i = start; i < end; ++i) out.push_back(fmt::format("${}", i + 2));
  return out;
}

void replace_meta_index_children(Conn& c, std::string_view parent_id, std::span<const MetaIndexRow> children) {
  WriteScope tx(c);
  // With no children the NOT IN list would be empty, so every row of this parent is deleted
  // instead.
  if (children.empty()) {
    c.execute("DELETE FROM doc_meta_index WHERE parent_id = $1", {parent_id});
  } else {
    // The parent is bound at $1 and each child id follows from $2 on, in the same order that
    // numbered_placeholders numbers them.
    Params params{Value(parent_id)};
    for (const MetaIndexRow& row : children) params.emplace_back(row.doc_id);
    c.execute(fmt::format("DELETE FROM doc_meta_index WHERE parent_id = $1 AND doc_id NOT IN ({})",
                          fmt::join(numbered_placeholders(0, children.size()), ",")),
              params);
  }
  const std::string_view upsert = c.is_postgres() ? kUpsertPostgres : kUpsertSqlite;
  for (const MetaIndexRow& row : children) {
    std::optional<std::string> tags;
    // dump() without an indent yields compact JSON text. Absent tags stay nullopt and bind as
    // NULL.
    if (row.tags) tags = row.tags->dump();
    // Each row's own parent_id is written here, not the parent_id argument used by the delete
    // above.
    c.execute(upsert, {row.doc_id, row.parent_id, row.kind, row.label, row.priority, row.date_start, row.date_end,
                       tags, row.status, row.assigned_to});
  }
  tx.commit();
}

void delete_meta_index_subtree(Conn& c, std::string_view doc_id) {
  // Removes both the rows keyed by a subtree id and the rows whose parent is in the subtree.
  // Entries indexed under a removed parent go as well.
  c.execute(
      "WITH RECURSIVE subtree(id, depth) AS ( SELECT $1, 0 UNION ALL SELECT d.id, s.depth + 1 FROM "
      "documents d INNER JOIN subtree s ON d.parent_id = s.id WHERE s.depth < 64 ) DELETE FROM doc_meta_index WHERE "
      "doc_id IN (SELECT id FROM subtree) OR parent_id IN (SELECT id FROM subtree)",
      {doc_id});
}

std::int64_t meta_index_row_count(Conn& c) {
  return c.scalar<std::int64_t>("SELECT COUNT(*) FROM doc_meta_index LIMIT 1");
}

std::vector<std::string> list_parent_document_ids(Conn& c) {
  std::vector<std::string> out;
  // The root is excluded and soft-deleted children are skipped. DISTINCT yields each parent once.
  for (const Row& r : c.query(
           "SELECT DISTINCT parent_id FROM documents WHERE parent_id IS NOT NULL AND parent_id != $1 AND deleted_at IS NULL",
           {types::kRootDocId}))
    out.push_back(r.get<std::string>(std::size_t{0}));
  return out;
}

}  // namespace tandemquill::db
