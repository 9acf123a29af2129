// The document-metadata index: one row per child entry with the fields its parent declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

struct MetaIndexRow {
  std::string doc_id;
  std::string parent_id;
  std::string kind;
  std::optional<std::string> label;
  std::optional<std::int64_t> priority;
  std::optional<std::string> date_start;  // yyyy-mm-dd
  std::optional<std::string> date_end;
  std::optional<nlohmann::json> tags;  // stored as compact JSON text (JSONB on Postgres)
  std::optional<std::string> status;
  std::optional<std::string> assigned_to;

  bool operator==(const MetaIndexRow&) const = default;
};

// "$<i+2>" for each i in [start, end): the placeholders after a leading $1.
std::vector<std::string> numbered_placeholders(std::size_t start, std::size_t end);

// Afterwards the index holds exactly `children` for this parent, in one transaction. On Postgres
// an invalid date fails the whole replacement.
void replace_meta_index_children(Conn& c, std::string_view parent_id, std::span<const MetaIndexRow> children);

// Removes the rows of the document, of its descendants down to 64 levels, and every row whose
// parent is one of them; the id need not name a document.
void delete_meta_index_subtree(Conn& c, std::string_view doc_id);

std::int64_t meta_index_row_count(Conn& c);

// Every parent of a live document other than the root, in no fixed order.
std::vector<std::string> list_parent_document_ids(Conn& c);

}  // namespace tandemquill::db
