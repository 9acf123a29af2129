// The document update log: numbered rows of doc_updates, one per persisted update.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tandemquill/db/clock.hpp"
#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

// Every stored update of the document, in sequence order.
std::vector<Bytes> load_updates(Conn& c, std::string_view doc_id);
// The updates written at or after `since` (Unix seconds), in sequence order.
std::vector<Bytes> load_updates_since(Conn& c, std::string_view doc_id, std::int64_t since);

// Appends one update (an empty one is stored as zero bytes) and returns its number: 0 on an
// empty log, else one above the largest stored. Concurrent appends of one document always get
// distinct numbers. A document without a row fails on the foreign key.
std::int64_t append_update(Conn& c, std::string_view doc_id, std::span<const std::uint8_t> update,
                           std::int64_t now = now_unix_secs());

// Compaction: deletes every row (or with a bound, the rows numbered up to it) and stores
// `merged` as row 0, atomically. The caller guarantees `merged` covers the deleted rows.
void replace_updates(Conn& c, std::string_view doc_id, std::span<const std::uint8_t> merged,
                     std::optional<std::int64_t> up_to_seq = std::nullopt, std::int64_t now = now_unix_secs());

}  // namespace tandemquill::db
