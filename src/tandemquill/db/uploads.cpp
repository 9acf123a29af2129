/*
 * Maps rows of the uploads and file_blobs tables into plain structs and keeps a reference count
 * for each stored blob. Each decode reads columns by name, so every SELECT must use exactly these
 * column names. Adding and releasing a blob reference each run inside one transaction, so the
 * count change and the read of its result see the same row. release_blob_ref_in_tx lets a caller
 * fold a release into a transaction it already has open.
 */
#include "tandemquill/db/uploads.hpp"

namespace tandemquill::db {

UploadRow UploadRow::decode(const Row& r) {
  return {r.get<std::string>("id"),
          r.get<std::string>("doc_id"),
          r.get<std::string>("owner_id"),
          r.get<std::string>("filename"),
          r.get<std::optional<std::string>>("mime_type"),
          r.get<std::optional<std::int64_t>>("size"),
          r.get<std::string>("path")};
}

DocUploadRow DocUploadRow::decode(const Row& r) {
  return {r.get<std::string>("id"),
          r.get<std::string>("filename"),
          r.get<std::optional<std::string>>("mime_type"),
          r.get<std::optional<std::int64_t>>("size"),
          r.get<std::optional<std::int64_t>>("width"),
          r.get<std::optional<std::int64_t>>("height")};
}

AdminUploadRow AdminUploadRow::decode(const Row& r) {
  return {r.get<std::string>("id"),
          r.get<std::string>("doc_id"),
          r.get<std::optional<std::string>>("doc_label"),
          r.get<std::string>("filename"),
          r.get<std::optional<std::string>>("mime_type"),
          r.get<std::optional<std::int64_t>>("size"),
          r.get<std::optional<std::string>>("content_hash"),
          r.get<std::optional<std::int64_t>>("ref_count"),
          r.get<std::string>("owner_id"),
          r.get<std::int64_t>("created_at")};
}

ThumbnailRow ThumbnailRow::decode(const Row& r) {
  return {r.get<std::string>("content_hash"), r.get<std::int64_t>("width"), r.get<std::int64_t>("height"),
          r.get<std::string>("mime_type"), r.get<std::int64_t>("size")};
}

std::optional<UploadRow> get_upload(Conn& c, std::string_view id) {
  auto r = c.query_opt("SELECT id, doc_id, owner_id, filename, mime_type, size, path FROM uploads WHERE id = $1", {id});
  if (!r) return std::nullopt;
  return UploadRow::decode(*r);
}

std::optional<std::string> get_upload_content_hash(Conn& c, std::string_view id) {
  auto r = c.query_opt("SELECT content_hash FROM uploads WHERE id = $1", {id});
  if (!r) return std::nullopt;
  return r->get<std::optional<std::string>>(std::size_t{0});
}

bool add_blob_ref(Conn& c, std::string_view content_hash, std::int64_t size, std::string_view path) {
  // The upsert and the read-back share this transaction, so the count that is read is the one this
  // call produced.
  auto tx = c.transaction();
  c.execute(
      "INSERT INTO file_blobs (content_hash, ref_count, size, path) VALUES ($1, 1, $2, $3) "
      "ON CONFLICT(content_hash) DO UPDATE SET ref_count = file_blobs.ref_count + 1",
      {content_hash, size, path});
  auto count = c.scalar<std::int64_t>("SELECT ref_count FROM file_blobs WHERE content_hash = $1", {content_hash});
  tx.commit();
  // A count of 1 can only come from the INSERT branch. For example, the first reference to a new
  // hash stores 1 and returns true, and a second reference raises the count to 2 and returns
  // false.
  return count == 1;
}

std::optional<BlobRelease> release_blob_ref_in_tx(Transaction& tx, std::string_view content_hash) {
  Conn& c = tx.conn();
  // RETURNING gives the path and the decremented count from the same statement, so no second read
  // is needed. When no row has the hash, the statement returns no row.
  auto r = c.query_opt("UPDATE file_blobs SET ref_count = ref_count - 1 WHERE content_hash = $1 RETURNING path, ref_count",
                       {content_hash});
  if (!r) return std::nullopt;
  // removed starts false and turns true only when the DELETE below removes exactly one row.
  BlobRelease out{r->get<std::string>(std::size_t{0}), false};
  // Zero or below, not only zero: a row already at zero goes too.
  if (r->get<std::int64_t>(std::size_t{1}) <= 0)
    out.removed = c.execute("DELETE FROM file_blobs WHERE content_hash = $1 AND ref_count <= 0", {content_hash}) == 1;
  return out;
}

std::optional<BlobRelease> release_blob_ref(Conn& c, std::string_view content_hash) {
  // If the release throws, commit is never reached and the transaction's destructor rolls back the
  // decrement.
  auto tx = c.transaction();
  auto out = release_blob_ref_in_tx(tx, content_hash);
  tx.commit();
  return out;
}

}  // namespace tandemquill::db
