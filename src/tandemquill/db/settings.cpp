/*
 * Reads every runtime settings override in a fixed order, decoding each row by column name.
 */
#include "tandemquill/db/settings.hpp"

namespace tandemquill::db {

SettingsOverrideRow SettingsOverrideRow::decode(const Row& r) {
  return {r.get<std::string>("scope"), r.get<std::string>("route"),  r.get<std::string>("key"),
          r.get<std::string>("value"), r.get<std::int64_t>("set_at"), r.get<std::string>("set_by")};
}

std::vector<SettingsOverrideRow> list_settings_overrides(Conn& c) {
  std::vector<SettingsOverrideRow> out;
  // 'global' sorts before 'route', so global overrides come first, and a route's keys follow in
  // order.
  for (const Row& r : c.query("SELECT scope, route, key, value, set_at, set_by FROM settings_overrides "
                              "ORDER BY scope, route, key"))
    out.push_back(SettingsOverrideRow::decode(r));
  return out;
}

}  // namespace tandemquill::db
