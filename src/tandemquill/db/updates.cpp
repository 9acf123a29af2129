/*
 * Reads, appends and compacts a document's update log in doc_updates, always in seq order. Appends
 * number each entry one past the largest seq, while replace_updates swaps old entries for one
 * merged entry at seq 0 inside a write scope.
 */
#include "tandemquill/db/updates.hpp"

#include "tandemquill/db/write_scope.hpp"

namespace tandemquill::db {

namespace {
std::vector<Bytes> data_column(const std::vector<Row>& rows) {
  std::vector<Bytes> out;
  out.reserve(rows.size());
  // Both queries select only the data column, so column 0 is the update bytes.
  for (const Row& r : rows) out.push_back(r.get<Bytes>(std::size_t{0}));
  return out;
}
}  // namespace

std::vector<Bytes> load_updates(Conn& c, std::string_view doc_id) {
  return data_column(c.query("SELECT data FROM doc_updates WHERE doc_id = $1 ORDER BY seq ASC", {doc_id}));
}

std::vector<Bytes> load_updates_since(Conn& c, std::string_view doc_id, std::int64_t since) {
  // The cutoff is inclusive: an update with created_at equal to since is returned.
  return data_column(
      c.query("SELECT data FROM doc_updates WHERE doc_id = $1 AND created_at >= $2 ORDER BY seq ASC", {doc_id, since}));
}

std::int64_t append_update(Conn& c, std::string_view doc_id, std::span<const std::uint8_t> update, std::int64_t now) {
  // COALESCE gives an empty log seq 0 (-1 + 1); a log whose maximum is 4 gets 5.
  constexpr std::string_view kAppend =
      "INSERT INTO doc_updates (doc_id, seq, data, created_at) SELECT $1, COALESCE(MAX(seq), -1) + 1, $2, $3 "
      "FROM doc_updates WHERE doc_id = $1 RETURNING seq";
  // One statement is atomic on SQLite; on Postgres two appends could read the same maximum.
  if (c.is_sqlite()) return c.scalar<std::int64_t>(kAppend, {doc_id, update, now});
  WriteScope tx(c);
  // The log lock is taken before the statement reads the maximum seq.
  lock_update_log(c, doc_id);
  auto seq = c.scalar<std::int64_t>(kAppend, {doc_id, update, now});
  tx.commit();
  return seq;
}

void replace_updates(Conn& c, std::string_view doc_id, std::span<const std::uint8_t> merged,
                     std::optional<std::int64_t> up_to_seq, std::int64_t now) {
  WriteScope tx(c);
  lock_update_log(c, doc_id);
  // With up_to_seq, later entries survive and still sort after the merged entry.
  if (up_to_seq)
    c.execute("DELETE FROM doc_updates WHERE doc_id = $1 AND seq <= $2", {doc_id, *up_to_seq});
  else
    c.execute("DELETE FROM doc_updates WHERE doc_id = $1", {doc_id});
  // Seq 0 puts the merged state first when load_updates replays the log.
  c.execute("INSERT INTO doc_updates (doc_id, seq, data, created_at) VALUES ($1, 0, $2, $3)", {doc_id, merged, now});
  tx.commit();
}

}  // namespace tandemquill::db
