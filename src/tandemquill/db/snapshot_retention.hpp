// The statements of automatic snapshot retention: the newest snapshots of a document, the
// deletion of chosen versions, and the sweep of snapshot blobs no snapshot refers to.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tandemquill/db/db.hpp"
#include "tandemquill/document/retention.hpp"

namespace tandemquill::db {

// Newest version first, at most `limit` rows.
std::vector<document::RetentionRow> list_snapshots_for_retention(Conn& c, std::string_view doc_id, std::int64_t limit);
// All in one transaction: either every version goes or none.
void delete_snapshot_versions(Conn& c, std::string_view doc_id, std::span<const std::int64_t> versions);
// Deletes the blobs that no snapshot of any document refers to; returns how many.
std::int64_t sweep_orphan_snapshot_blobs(Conn& c);

}  // namespace tandemquill::db
