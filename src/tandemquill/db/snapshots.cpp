/*
 * Stores and reads document snapshots. The state bytes are kept once per SHA-256 content hash in
 * snapshot_blobs, and each doc_snapshots row names its blob by data_hash with its own data column
 * left empty. Writers hash the state, take the shared blob lock on Postgres, insert the blob if
 * new and then the row, all in one WriteScope. sweep_snapshot_blobs takes that lock exclusively to
 * delete unnamed blobs. Reads join the blob back, and listings add per-version file counts and
 * size deltas.
 */
#include "tandemquill/db/snapshots.hpp"

#include <openssl/sha.h>

#include "tandemquill/db/row_limit.hpp"
#include "tandemquill/db/write_scope.hpp"

namespace tandemquill::db {

namespace {

// COALESCE takes the blob's bytes and falls back to the row's data column when the LEFT JOIN finds
// no blob. Callers append a version filter or an ordering after $1.
constexpr std::string_view kSelectSnapshot =
    "SELECT s.doc_id, s.version, COALESCE(b.data, s.data) AS data, s.size_bytes, s.trigger, s.label, s.created_by, "
    "s.created_at FROM doc_snapshots s LEFT JOIN snapshot_blobs b ON b.content_hash = s.data_hash WHERE s.doc_id = $1";

// Snapshot stores take this lock shared and the blob sweep takes it exclusively (Postgres), so the
// sweep never sees a blob whose naming snapshot row is not committed yet. SQLite has one writer.
void lock_blobs_shared(Conn& c) {
  // A transaction-level lock is released at commit or rollback, so it must be taken inside the
  // writer's scope. Its keys match the exclusive lock in sweep_snapshot_blobs.
  if (c.is_postgres()) c.execute("SELECT pg_advisory_xact_lock_shared(3106, 0)");
}

void store_blob(Conn& c, const ContentHash& hash, std::span<const std::uint8_t> state) {
  lock_blobs_shared(c);
  c.execute("INSERT INTO snapshot_blobs (content_hash, size_bytes, data) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
            {std::span<const std::uint8_t>(hash), static_cast<std::int64_t>(state.size()), state});
}

std::optional<SnapshotRow> snapshot_from(std::optional<Row> r) {
  if (!r) return std::nullopt;
  return SnapshotRow::decode(*r);
}

}  // namespace

SnapshotRow SnapshotRow::decode(const Row& r) {
  return {r.get<std::string>("doc_id"),
          r.get<std::int64_t>("version"),
          r.get<Bytes>("data"),
          r.get<std::int64_t>("size_bytes"),
          r.get<std::string>("trigger"),
          r.get<std::optional<std::string>>("label"),
          r.get<std::optional<std::string>>("created_by"),
          r.get<std::int64_t>("created_at")};
}

SnapshotSummaryRow SnapshotSummaryRow::decode(const Row& r) {
  SnapshotSummaryRow s{r.get<std::int64_t>("version"),
                       r.get<std::int64_t>("size_bytes"),
                       r.get<std::string>("trigger"),
                       r.get<std::optional<std::string>>("label"),
                       r.get<std::optional<std::string>>("created_by"),
                       r.get<std::int64_t>("created_at")};
  // file_count and delta_bytes are read only when present, so one decoder also serves queries
  // without them. delta_bytes is NULL for the oldest version, because LAG has no predecessor
  // there.
  if (r.has("file_count")) s.file_count = r.get<std::int64_t>("file_count");
  if (r.has("delta_bytes")) s.delta_bytes = r.get<std::optional<std::int64_t>>("delta_bytes");
  return s;
}

ContentHash snapshot_content_hash(std::span<const std::uint8_t> state) {
  ContentHash h{};
  SHA256(state.data(), state.size(), h.data());
  return h;
}

// Takes the log lock, stores the blob and the row, then clears the log, all in one scope. The
// update log is therefore emptied only together with the snapshot that replaces it. Returns the
// new row's id.
std::int64_t store_snapshot_and_clear_updates(Conn& c, std::string_view doc_id, std::int64_t version,
                                              std::span<const std::uint8_t> state, std::string_view trigger,
                                              std::int64_t now) {
  ContentHash hash = snapshot_content_hash(state);
  WriteScope tx(c);
  // Same order as the log writers, so a concurrent append waits instead of deadlocking.
  lock_update_log(c, doc_id);
  store_blob(c, hash, state);
  auto id = c.scalar<std::int64_t>(
      "INSERT INTO doc_snapshots (doc_id, version, data, size_bytes, trigger, created_at, data_hash) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
      {doc_id, version, Bytes{}, static_cast<std::int64_t>(state.size()), trigger, now,
       std::span<const std::uint8_t>(hash)});
  c.execute("DELETE FROM doc_updates WHERE doc_id = $1", {doc_id});
  tx.commit();
  return id;
}

// Records label and creator, takes no log lock, and keeps the update log, unlike
// store_snapshot_and_clear_updates.
std::int64_t insert_snapshot(Conn& c, std::string_view doc_id, std::int64_t version,
                             std::span<const std::uint8_t> state, std::string_view trigger,
                             std::optional<std::string_view> label, std::optional<std::string_view> created_by,
                             std::int64_t now) {
  ContentHash hash = snapshot_content_hash(state);
  WriteScope tx(c);
  store_blob(c, hash, state);
  auto id = c.scalar<std::int64_t>(
      "INSERT INTO doc_snapshots (doc_id, version, data, size_bytes, trigger, label, created_by, created_at, data_hash) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
      {doc_id, version, Bytes{}, static_cast<std::int64_t>(state.size()), trigger, label, created_by, now,
       std::span<const std::uint8_t>(hash)});
  tx.commit();
  return id;
}

std::int64_t next_snapshot_version(Conn& c, std::string_view doc_id) {
  // One past the highest stored version, or 1 for a document with none: versions 1, 2 and 5 give
  // 6.
  return c.scalar<std::int64_t>("SELECT COALESCE(MAX(version), 0) + 1 FROM doc_snapshots WHERE doc_id = $1", {doc_id});
}

std::optional<SnapshotRow> get_snapshot(Conn& c, std::string_view doc_id, std::int64_t version) {
  return snapshot_from(c.query_opt(std::string(kSelectSnapshot) + " AND s.version = $2", {doc_id, version}));
}

std::optional<SnapshotRow> latest_snapshot(Conn& c, std::string_view doc_id) {
  return snapshot_from(c.query_opt(std::string(kSelectSnapshot) + " ORDER BY s.version DESC LIMIT 1", {doc_id}));
}

std::vector<SnapshotSummaryRow> list_snapshots(Conn& c, std::string_view doc_id, std::int64_t limit,
                                               std::int64_t offset) {
  // The delta is computed over all versions before the page is cut.
  auto rows = c.query(
      "SELECT version, size_bytes, trigger, label, created_by, created_at, file_count, delta_bytes FROM ( "
      "SELECT s.version, s.size_bytes, s.trigger, s.label, s.created_by, s.created_at, "
      "(SELECT COUNT(*) FROM snapshot_files f WHERE f.snapshot_id = s.id) AS file_count, "
      "s.size_bytes - LAG(s.size_bytes) OVER (ORDER BY s.version ASC) AS delta_bytes "
      "FROM doc_snapshots s WHERE s.doc_id = $1 ) all_versions ORDER BY version DESC LIMIT $2 OFFSET $3",
      {doc_id, row_limit(limit), row_offset(offset)});
  std::vector<SnapshotSummaryRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(SnapshotSummaryRow::decode(r));
  return out;
}

// Refs to unknown uploads are skipped, and a ref without doc_id takes its upload's document. Only
// rows actually inserted are counted, so links that already exist add 0. Empty refs return 0
// before any write scope opens.
std::uint64_t record_snapshot_files(Conn& c, std::int64_t snapshot_id, std::span<const SnapshotFileRef> refs) {
  if (refs.empty()) return 0;
  WriteScope tx(c);
  std::uint64_t inserted = 0;
  for (const SnapshotFileRef& ref : refs) {
    auto upload = c.query_opt("SELECT doc_id FROM uploads WHERE id = $1", {ref.upload_id});
    if (!upload) continue;
    std::string doc_id = ref.doc_id ? *ref.doc_id : upload->get<std::string>(std::size_t{0});
    inserted += static_cast<std::uint64_t>(
        c.execute("INSERT INTO snapshot_files (snapshot_id, doc_id, upload_id) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
                  {snapshot_id, doc_id, ref.upload_id}));
  }
  tx.commit();
  return inserted;
}

// Deletes every blob that no doc_snapshots row names and returns the count execute reports. On
// SQLite no lock statement runs.
std::int64_t sweep_snapshot_blobs(Conn& c) {
  WriteScope tx(c);
  // Taken in its own statement, so the delete's view starts after every store holding the lock.
  if (c.is_postgres()) c.execute("SELECT pg_advisory_xact_lock(3106, 0)");
  auto n = c.execute(
      "DELETE FROM snapshot_blobs WHERE NOT EXISTS (SELECT 1 FROM doc_snapshots s WHERE s.data_hash = "
      "snapshot_blobs.content_hash)");
  tx.commit();
  return n;
}

}  // namespace tandemquill::db
