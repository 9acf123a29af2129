// The document tree: rows of `documents`, the root, reads, listings, moves and the upward walks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/db/clock.hpp"
#include "tandemquill/db/db.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::db {

struct DocumentRow {
  types::DocId id;
  std::optional<types::DocId> parent_id;
  std::optional<std::string> doc_type;
  std::optional<std::string> label;
  std::optional<std::string> public_access;
  std::optional<std::string> description;
  std::optional<std::string> owner_id;
  std::optional<std::string> kind;

  static DocumentRow decode(const Row& row);
  bool operator==(const DocumentRow&) const = default;
};

std::string root_document_id();
// Exactly the 36-byte nil UUID text; other spellings of the nil UUID are not the root.
bool is_root_document_id(std::string_view id) noexcept;

// How far the walks go: the SQL walks see 64 levels above (or below) a document, ancestor_ids
// returns at most 63 ancestors.
inline constexpr int kMaxTreeDepth = 64;

// A duplicate id fails with the backend's unique violation inside the Database error.
void create_document(Conn& c, std::string_view id, std::optional<std::string_view> parent_id,
                     std::optional<std::string_view> doc_type, std::optional<std::string_view> label,
                     std::int64_t now = now_unix_secs());

// Soft-deleted rows count, and are read, like live ones.
bool document_exists(Conn& c, std::string_view id);
std::optional<DocumentRow> get_document(Conn& c, std::string_view id);
// None both for a missing row and for a NULL parent.
std::optional<types::DocId> get_parent_id(Conn& c, std::string_view id);

// Parent first, root last, in one statement; HierarchyCycle ("cycle detected in document
// hierarchy") once 64 ids are collected (64 or more ancestors, or a loop).
std::vector<types::DocId> ancestor_ids(Conn& c, std::string_view id);

// Live direct children, oldest first.
std::vector<DocumentRow> list_children(Conn& c, std::string_view parent_id);
// Live documents of one kind anywhere in the tree, oldest first, at most `limit` (none when negative).
std::vector<DocumentRow> list_documents_by_kind(Conn& c, std::string_view kind, std::int64_t limit);

// A value passed as none keeps the column; updated_at is stamped on every call.
void update_document_meta(Conn& c, std::string_view id, std::optional<std::string_view> label,
                          std::optional<std::string_view> description, std::optional<std::string_view> owner_id,
                          std::optional<std::string_view> kind, std::int64_t now = now_unix_secs());

// None clears the document's own value so it inherits again.
void set_public_access(Conn& c, std::string_view id, std::optional<std::string_view> public_access);
// The document's own value, else the nearest ancestor's within 64 levels.
std::optional<std::string> effective_public_access(Conn& c, std::string_view id);

// Moves a document under another. The root cannot move, and a document cannot go under itself
// or one of its descendants (HierarchyCycle). False when no row has the id; a missing new parent
// fails on the foreign key.
bool move_document(Conn& c, std::string_view id, std::string_view new_parent_id);

}  // namespace tandemquill::db
