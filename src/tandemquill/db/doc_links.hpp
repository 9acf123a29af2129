// Outgoing document links of a source document, replaced as a whole from each stored snapshot.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

// In one transaction: deletes the source's rows, inserts one per target (duplicates once).
// Returns the number of rows inserted.
std::uint64_t replace_doc_links(Conn& c, std::string_view source, std::span<const std::string> targets);

}  // namespace tandemquill::db
