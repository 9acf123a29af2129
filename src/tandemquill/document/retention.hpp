// Which automatic snapshots retention deletes: flat (count and age limits) or tiered (all of
// the last hour, the newest per hour for a day, the newest per day for a week, none older).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandemquill::config {
struct SnapshotsConfig;
}

namespace tandemquill::document {

// The columns of one snapshot list entry that retention looks at.
struct RetentionRow {
  std::int64_t version = 0;
  std::string trigger;
  std::optional<std::string> label;
  std::int64_t created_at = 0;
};

struct PruneChoice {
  std::vector<std::int64_t> versions;  // in the order chosen
  std::string reason;                  // "age", "count", "count+age", "tiered"; empty when none
};

// `rows` newest version first. Only unlabelled "auto" snapshots are ever chosen or counted.
PruneChoice select_snapshots_to_prune(const std::vector<RetentionRow>& rows, std::int64_t now,
                                      const config::SnapshotsConfig& snapshots);

}  // namespace tandemquill::document
