// Uploaded files and content-addressed file blobs with their reference counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tandemquill/db/db.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::db {

struct UploadRow {
  types::UploadId id;
  types::DocId doc_id;
  types::UserId owner_id;
  std::string filename;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::string path;

  static UploadRow decode(const Row& row);
  bool operator==(const UploadRow&) const = default;
};

// One entry of a document's upload listing.
struct DocUploadRow {
  types::UploadId id;
  std::string filename;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;

  static DocUploadRow decode(const Row& row);
  bool operator==(const DocUploadRow&) const = default;
};

// One entry of the administration listing (uploads left-joined to documents and file_blobs).
struct AdminUploadRow {
  std::string id;
  std::string doc_id;
  std::optional<std::string> doc_label;
  std::string filename;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;
  std::optional<std::int64_t> ref_count;
  std::string owner_id;
  std::int64_t created_at = 0;

  static AdminUploadRow decode(const Row& row);
  bool operator==(const AdminUploadRow&) const = default;
};

struct ThumbnailRow {
  std::string content_hash;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string mime_type;
  std::int64_t size = 0;

  static ThumbnailRow decode(const Row& row);
  bool operator==(const ThumbnailRow&) const = default;
};

std::optional<UploadRow> get_upload(Conn& c, std::string_view id);
// Empty both for an unknown upload and for one without a content hash.
std::optional<std::string> get_upload_content_hash(Conn& c, std::string_view id);

// Adds one reference to the blob, creating its row with this size and path when the content is
// new (an existing row keeps its own). True when this call created the row.
bool add_blob_ref(Conn& c, std::string_view content_hash, std::int64_t size, std::string_view path);

struct BlobRelease {
  std::string path;
  bool removed = false;  // the row went: the caller removes the file at path
  bool operator==(const BlobRelease&) const = default;
};

// Drops one reference on the caller's open transaction (either backend) without committing;
// a count at or below zero deletes the row. Empty when no row has the hash.
std::optional<BlobRelease> release_blob_ref_in_tx(Transaction& tx, std::string_view content_hash);
// The same in a transaction of its own.
std::optional<BlobRelease> release_blob_ref(Conn& c, std::string_view content_hash);

}  // namespace tandemquill::db
