/*
 * Lists the ids of a document's subtree and deletes a document row. The recursive walk follows
 * parent_id downward and stops expanding past depth 64.
 */
#include "tandemquill/db/doc_delete.hpp"

namespace tandemquill::db {

std::vector<std::string> subtree_ids(Conn& c, std::string_view doc_id) {
  // The CAST gives the bound parameter a text type for the recursive union. The seed row is
  // returned even when no document has this id.
  auto rows = c.query(
      "WITH RECURSIVE subtree(id, depth) AS ( SELECT CAST($1 AS TEXT), 0 UNION ALL SELECT d.id, s.depth + 1 FROM documents d "
      "INNER JOIN subtree s ON d.parent_id = s.id WHERE s.depth < 64 ) SELECT id FROM subtree",
      {doc_id});
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.get<std::string>(std::size_t{0}));
  return out;
}

void delete_document_row(Conn& c, std::string_view doc_id) { c.execute("DELETE FROM documents WHERE id = $1", {doc_id}); }

}  // namespace tandemquill::db
