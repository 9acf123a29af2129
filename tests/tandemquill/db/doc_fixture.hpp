// Small document-tree helpers for the document storage tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tandemquill/db/db.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::db::test {

inline constexpr std::string_view kRoot = types::kRootDocId;

// A document row straight in SQL, so these tests don't depend on the tree functions.
inline void add_doc(Conn& c, std::string_view id, std::optional<std::string_view> parent = kRoot,
                    std::optional<std::string_view> label = std::nullopt) {
  c.execute("INSERT INTO documents (id, parent_id, label, created_at) VALUES ($1, $2, $3, 1)", {id, parent, label});
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace tandemquill::db::test
