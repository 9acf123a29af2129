#include "tandemquill/db/doc_links.hpp"

namespace tandemquill::db {

std::uint64_t replace_doc_links(Conn& c, std::string_view source, std::span<const std::string> targets) {
  auto tx = c.transaction();
  // Postgres: overlapping replacements would each delete only the rows committed before them and
  // leave the union; one at a time, the last to commit decides. SQLite writers already take turns.
  if (c.is_postgres()) c.execute("SELECT pg_advisory_xact_lock(3107, hashtext($1))", {source});
  c.execute("DELETE FROM doc_links WHERE doc_id = $1", {source});
  std::uint64_t inserted = 0;
  for (const auto& target : targets)
    inserted += static_cast<std::uint64_t>(
        c.execute("INSERT INTO doc_links (doc_id, target_id) VALUES ($1, $2) ON CONFLICT DO NOTHING", {source, target}));
  tx.commit();
  return inserted;
}

}  // namespace tandemquill::db
