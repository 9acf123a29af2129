/*
 * Runs the permission queries behind document access. resolve_access gathers, in one recursive
 * statement, the strongest grant, any ownership and the nearest public setting along the ancestor
 * chain. The listing functions decode rows into MemberRow and AccessibleDocRow, and grant and
 * revoke write the permissions table directly. Each function works on the Conn it is given and
 * returns decoded values, leaving role rules to callers.
 */
#include "tandemquill/db/access.hpp"

#include "tandemquill/db/row_limit.hpp"

namespace tandemquill::db {

// Columns are read by name, so the SELECT aliases must match these names.
MemberRow MemberRow::decode(const Row& r) {
  return {r.get<std::string>("user_id"), r.get<std::string>("role"), r.get<std::string>("username"),
          r.get<std::optional<std::string>>("display_name")};
}

AccessibleDocRow AccessibleDocRow::decode(const Row& r) {
  return {r.get<std::string>("id"),
          r.get<std::optional<std::string>>("label"),
          r.get<std::optional<std::string>>("kind"),
          r.get<std::optional<std::string>>("doc_type"),
          r.get<std::optional<std::string>>("parent_id"),
          r.get<std::string>("source"),
          r.get<std::optional<std::string>>("role")};
}

AccessResolution resolve_access(Conn& c, std::string_view doc_id, std::string_view user_id) {
  // The path CTE climbs parent links from the document at depth 0 up to depth 64, so a cycle in
  // parent_id ends there. Grants rank service over admin over owner over editor over viewer over
  // observer, with unknown texts last, and the nearest wins a tie: an admin grant at depth 2 beats
  // a viewer grant at depth 0.
  auto r = c.query_opt(
      "WITH RECURSIVE path(id, parent_id, depth) AS ( SELECT id, parent_id, 0 FROM documents WHERE id = $1 "
      "UNION ALL SELECT d.id, d.parent_id, p.depth + 1 FROM documents d JOIN path p ON d.id = p.parent_id "
      "WHERE p.depth < 64 ) "
      "SELECT (SELECT p.role FROM path c JOIN permissions p ON c.id = p.doc_id WHERE p.user_id = $2 ORDER BY "
      "CASE p.role WHEN 'service' THEN 5 WHEN 'admin' THEN 4 WHEN 'owner' THEN 3 WHEN 'editor' THEN 2 "
      "WHEN 'viewer' THEN 1 WHEN 'observer' THEN 0 ELSE -1 END DESC, c.depth ASC LIMIT 1) AS max_role, "
      "(SELECT 1 FROM path c JOIN documents d ON c.id = d.id WHERE d.owner_id = $2 LIMIT 1) AS owner_hit, "
      "(SELECT d.public_access FROM path c JOIN documents d ON c.id = d.id WHERE d.public_access IS NOT NULL "
      "ORDER BY c.depth ASC LIMIT 1) AS public_access",
      {doc_id, user_id});
  AccessResolution out;
  // A missing row leaves every field at its default; a document id with no row makes the three
  // subqueries return NULL, with the same result.
  if (!r) return out;
  // A stored role text that parse_role does not know leaves max_role empty.
  if (auto role = r->get<std::optional<std::string>>("max_role")) out.max_role = parse_role(*role);
  // Only presence matters, since the subquery selects the constant 1.
  out.owner_hit = r->get<std::optional<std::int32_t>>("owner_hit").has_value();
  out.public_access = r->get<std::optional<std::string>>("public_access");
  return out;
}

std::vector<MemberRow> list_permissions(Conn& c, std::string_view doc_id) {
  std::vector<MemberRow> out;
  for (const Row& r : c.query("SELECT p.user_id, p.role, u.username, u.display_name FROM permissions p JOIN users u ON "
                              "u.id = p.user_id WHERE p.doc_id = $1 ORDER BY u.username ASC",
                              {doc_id}))
    out.push_back(MemberRow::decode(r));
  return out;
}

std::vector<AccessibleDocRow> list_accessible_documents(Conn& c, std::string_view user_id, std::int64_t limit) {
  std::vector<AccessibleDocRow> out;
  // The string 'grant' sorts before 'owner', so grant rows come first; a document that is both
  // owned and granted appears once from each branch.
  for (const Row& r : c.query(
           "SELECT d.id AS id, d.label AS label, d.kind AS kind, d.doc_type AS doc_type, d.parent_id AS parent_id, "
           "'owner' AS source, NULL AS role FROM documents d WHERE d.owner_id = $1 AND d.deleted_at IS NULL "
           "UNION ALL SELECT d.id AS id, d.label AS label, d.kind AS kind, d.doc_type AS doc_type, d.parent_id AS "
           "parent_id, 'grant' AS source, p.role AS role FROM permissions p INNER JOIN documents d ON d.id = p.doc_id "
           "WHERE p.user_id = $2 AND d.deleted_at IS NULL ORDER BY source ASC, label ASC LIMIT $3",
           {user_id, user_id, row_limit(limit)}))
    out.push_back(AccessibleDocRow::decode(r));
  return out;
}

void grant_permission(Conn& c, std::string_view doc_id, std::string_view user_id, std::string_view role) {
  // ON CONFLICT needs a unique key on (doc_id, user_id), and it updates the role in place.
  c.execute(
      "INSERT INTO permissions (doc_id, user_id, role) VALUES ($1, $2, $3) "
      "ON CONFLICT(doc_id, user_id) DO UPDATE SET role = excluded.role",
      {doc_id, user_id, role});
}

void revoke_permission(Conn& c, std::string_view doc_id, std::string_view user_id) {
  c.execute("DELETE FROM permissions WHERE doc_id = $1 AND user_id = $2", {doc_id, user_id});
}

}  // namespace tandemquill::db
