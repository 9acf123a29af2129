/*
 * Chooses which snapshot versions retention deletes, and a reason for the choice. Mode "flat"
 * applies count and age limits; any other mode uses the tiered scheme. Both walk the rows in the
 * order given and skip labelled or non-"auto" rows.
 */
#include "tandemquill/document/retention.hpp"

#include <unordered_map>

#include "tandemquill/config.hpp"

namespace tandemquill::document {

namespace {

bool eligible(const RetentionRow& r) { return r.trigger == "auto" && (!r.label || r.label->empty()); }

// A created_at in the future gives age 0 rather than a negative one.
std::int64_t age_of(const RetentionRow& r, std::int64_t now) { return now > r.created_at ? now - r.created_at : 0; }

PruneChoice flat(const std::vector<RetentionRow>& rows, std::int64_t now, std::uint64_t keep, std::uint64_t max_age) {
  PruneChoice out;
  if (keep == 0 && max_age == 0) return out;
  bool by_age = false, by_count = false;
  std::uint64_t seen = 0;
  for (const auto& r : rows) {
    if (!eligible(r)) continue;
    auto age = static_cast<std::uint64_t>(age_of(r, now));
    // A keep of 0 means no count limit. A row past max_age still counts toward keep: with keep 2,
    // max_age 100 and ages 10, 200, 50, the 200 goes by age and the 50 by count, giving
    // "count+age".
    if (keep == 0 || seen < keep) {
      if (max_age > 0 && age > max_age) {
        out.versions.push_back(r.version);
        by_age = true;
      }
    } else {
      out.versions.push_back(r.version);
      by_count = true;
    }
    ++seen;
  }
  out.reason = by_count && by_age ? "count+age" : by_count ? "count" : by_age ? "age" : "";
  return out;
}

PruneChoice tiered(const std::vector<RetentionRow>& rows, std::int64_t now) {
  PruneChoice out;
  // Bucket key -> the row kept there so far.
  std::unordered_map<std::int64_t, const RetentionRow*> hourly, daily;
  auto place = [&](std::unordered_map<std::int64_t, const RetentionRow*>& buckets, std::int64_t key, const RetentionRow& r) {
    auto [it, fresh] = buckets.try_emplace(key, &r);
    if (fresh) return;
    // On equal created_at the row met first stays and the later one is pruned.
    if (r.created_at > it->second->created_at) {
      out.versions.push_back(it->second->version);
      it->second = &r;
    } else {
      out.versions.push_back(r.version);
    }
  };
  for (const auto& r : rows) {
    if (!eligible(r)) continue;
    auto age = age_of(r, now);
    if (age <= 3600) continue;
    if (age <= 86400) {
      // Buckets are whole clock hours of created_at, not hours counted back from now.
      place(hourly, r.created_at / 3600, r);
    } else if (age <= 604800) {
      place(daily, r.created_at / 86400, r);
    } else {
      out.versions.push_back(r.version);
    }
  }
  // This is set even when no version was chosen.
  out.reason = "tiered";
  return out;
}

}  // namespace

PruneChoice select_snapshots_to_prune(const std::vector<RetentionRow>& rows, std::int64_t now,
                                      const config::SnapshotsConfig& snapshots) {
  if (snapshots.retention_mode == "flat") return flat(rows, now, snapshots.max_snapshots, snapshots.max_age_s);
  return tiered(rows, now);
}

}  // namespace tandemquill::document
