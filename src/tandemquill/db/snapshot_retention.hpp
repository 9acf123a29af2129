// Deleting automatic snapshots chosen by retention.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

// All in one transaction: either every version goes or none.
void delete_snapshot_versions(Conn& c, std::string_view doc_id, std::span<const std::int64_t> versions);

}  // namespace tandemquill::db
