// Snapshots of a document's full state over content-addressed snapshot blobs, and the uploads
// each snapshot refers to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/db/clock.hpp"
#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

// One snapshot with its state bytes (the blob's, or a legacy row's own inline bytes).
struct SnapshotRow {
  std::string doc_id;
  std::int64_t version = 0;
  Bytes data;
  std::int64_t size_bytes = 0;
  std::string trigger;
  std::optional<std::string> label;
  std::optional<std::string> created_by;
  std::int64_t created_at = 0;

  static SnapshotRow decode(const Row& row);
  bool operator==(const SnapshotRow&) const = default;
};

// One entry of a snapshot list, without bytes. `file_count` and `delta_bytes` may be missing
// from the statement (0 and absent then).
struct SnapshotSummaryRow {
  std::int64_t version = 0;
  std::int64_t size_bytes = 0;
  std::string trigger;
  std::optional<std::string> label;
  std::optional<std::string> created_by;
  std::int64_t created_at = 0;
  std::int64_t file_count = 0;
  std::optional<std::int64_t> delta_bytes;

  static SnapshotSummaryRow decode(const Row& row);
  bool operator==(const SnapshotSummaryRow&) const = default;
};

// The raw 32-byte SHA-256 digest that keys a snapshot blob.
using ContentHash = std::array<std::uint8_t, 32>;
ContentHash snapshot_content_hash(std::span<const std::uint8_t> state);

// Stores an automatic snapshot (no label, no author) and empties the document's update log in
// the same transaction. Returns the new snapshot id. A version the document has fails and
// changes nothing.
std::int64_t store_snapshot_and_clear_updates(Conn& c, std::string_view doc_id, std::int64_t version,
                                              std::span<const std::uint8_t> state, std::string_view trigger,
                                              std::int64_t now = now_unix_secs());

// Stores a snapshot with optional label and author; the update log is left alone.
std::int64_t insert_snapshot(Conn& c, std::string_view doc_id, std::int64_t version,
                             std::span<const std::uint8_t> state, std::string_view trigger,
                             std::optional<std::string_view> label, std::optional<std::string_view> created_by,
                             std::int64_t now = now_unix_secs());

// One above the largest stored version, 1 for none.
std::int64_t next_snapshot_version(Conn& c, std::string_view doc_id);

std::optional<SnapshotRow> get_snapshot(Conn& c, std::string_view doc_id, std::int64_t version);
// The snapshot with the highest version, or nothing.
std::optional<SnapshotRow> latest_snapshot(Conn& c, std::string_view doc_id);

// A page of the document's snapshots, newest first, with file counts and the size change
// against the next lower version (also when that one lies outside the page).
std::vector<SnapshotSummaryRow> list_snapshots(Conn& c, std::string_view doc_id, std::int64_t limit,
                                               std::int64_t offset = 0);

struct SnapshotFileRef {
  std::string upload_id;
  std::optional<std::string> doc_id;  // else the upload's own document
};

// Records the uploads a snapshot refers to, in one transaction; unknown uploads and repeats are
// skipped. Returns the number of rows written. An empty list touches no database.
std::uint64_t record_snapshot_files(Conn& c, std::int64_t snapshot_id, std::span<const SnapshotFileRef> refs);

// Deletes the blobs no snapshot names; returns how many went. Safe against snapshot stores
// running at the same time: a committed snapshot always finds its blob.
std::int64_t sweep_snapshot_blobs(Conn& c);

}  // namespace tandemquill::db
