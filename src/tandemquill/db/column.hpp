// Column names of a row record read under a prefix ("u.id" in a join).
#pragma once

#include <string>
#include <string_view>

namespace tandemquill::db {

inline std::string prefixed_column(std::string_view prefix, std::string_view name) {
  std::string s(prefix);
  s += name;
  return s;
}

}  // namespace tandemquill::db
