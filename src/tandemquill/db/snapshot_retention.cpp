/*
 * Deletes chosen snapshot versions of one document, one DELETE per version inside a single
 * transaction.
 */
#include "tandemquill/db/snapshot_retention.hpp"

namespace tandemquill::db {

void delete_snapshot_versions(Conn& c, std::string_view doc_id, std::span<const std::int64_t> versions) {
  auto tx = c.transaction();
  for (auto v : versions) c.execute("DELETE FROM doc_snapshots WHERE doc_id = $1 AND version = $2", {doc_id, v});
  tx.commit();
}

}  // namespace tandemquill::db
