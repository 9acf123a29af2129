// The statements of deleting a document with its subtree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

// The document and its descendants down to depth 64 (the id itself even without a row).
std::vector<std::string> subtree_ids(Conn& c, std::string_view doc_id);
// Deletes the row; the schema's cascade takes the subtree and every dependent row.
void delete_document_row(Conn& c, std::string_view doc_id);

}  // namespace tandemquill::db
