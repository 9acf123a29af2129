// The read side of document permissions: access resolution up the tree and grant listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/db/db.hpp"
#include "tandemquill/role.hpp"

namespace tandemquill::db {

// The facts an effective role is built from, over the document and up to 64 ancestors.
struct AccessResolution {
  std::optional<Role> max_role;  // strongest grant, the nearest on ties; none for unknown role texts
  bool owner_hit = false;        // the user owns the document or an ancestor
  std::optional<std::string> public_access;  // nearest non-NULL value, as stored

  bool operator==(const AccessResolution&) const = default;
};

struct MemberRow {
  std::string user_id;
  std::string role;  // as stored
  std::string username;
  std::optional<std::string> display_name;

  static MemberRow decode(const Row& row);
  bool operator==(const MemberRow&) const = default;
};

struct AccessibleDocRow {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> kind;
  std::optional<std::string> doc_type;
  std::optional<std::string> parent_id;
  std::string source;  // "owner" or "grant"
  std::optional<std::string> role;

  static AccessibleDocRow decode(const Row& row);
  bool operator==(const AccessibleDocRow&) const = default;
};

// One statement; a document without a row gives the empty resolution.
AccessResolution resolve_access(Conn& c, std::string_view doc_id, std::string_view user_id);

// The grants on the document itself, by user name.
std::vector<MemberRow> list_permissions(Conn& c, std::string_view doc_id);

// Live documents the user owns or holds a grant on directly: grant rows first, then by label;
// at most `limit` (none when negative).
std::vector<AccessibleDocRow> list_accessible_documents(Conn& c, std::string_view user_id, std::int64_t limit);

// One explicit role of a user on a document; a second grant replaces the first, weaker or not.
void grant_permission(Conn& c, std::string_view doc_id, std::string_view user_id, std::string_view role);
// Removing a grant that does not exist is no error.
void revoke_permission(Conn& c, std::string_view doc_id, std::string_view user_id);

}  // namespace tandemquill::db
