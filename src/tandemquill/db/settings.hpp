// Runtime configuration overrides: the settings_overrides rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

struct SettingsOverrideRow {
  std::string scope;  // "global" or "route"
  std::string route;  // '' for the global scope
  std::string key;    // dotted field path
  std::string value;  // JSON text, not checked here
  std::int64_t set_at = 0;
  std::string set_by;

  static SettingsOverrideRow decode(const Row& row);
  bool operator==(const SettingsOverrideRow&) const = default;
};

// Every row in replay order: scope, then route, then key.
std::vector<SettingsOverrideRow> list_settings_overrides(Conn& c);

}  // namespace tandemquill::db
