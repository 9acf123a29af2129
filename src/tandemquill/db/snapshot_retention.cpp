#include "tandemquill/db/snapshot_retention.hpp"

namespace tandemquill::db {

std::vector<document::RetentionRow> list_snapshots_for_retention(Conn& c, std::string_view doc_id, std::int64_t limit) {
  auto rows = c.query(
      "SELECT version, trigger, label, created_at FROM doc_snapshots WHERE doc_id = $1 ORDER BY version DESC LIMIT $2 OFFSET 0",
      {doc_id, limit});
  std::vector<document::RetentionRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back({r.get<std::int64_t>("version"), r.get<std::string>("trigger"), r.get<std::optional<std::string>>("label"),
                   r.get<std::int64_t>("created_at")});
  return out;
}

void delete_snapshot_versions(Conn& c, std::string_view doc_id, std::span<const std::int64_t> versions) {
  auto tx = c.transaction();
  for (auto v : versions) c.execute("DELETE FROM doc_snapshots WHERE doc_id = $1 AND version = $2", {doc_id, v});
  tx.commit();
}

std::int64_t sweep_orphan_snapshot_blobs(Conn& c) {
  return c.execute(
      "DELETE FROM snapshot_blobs WHERE NOT EXISTS ( SELECT 1 FROM doc_snapshots WHERE doc_snapshots.data_hash = "
      "snapshot_blobs.content_hash )");
}

}  // namespace tandemquill::db
