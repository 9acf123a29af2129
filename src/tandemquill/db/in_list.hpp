// Lookups by a list of keys: "x IN ($1, ..., $n)" in batches, so one statement stays well
// under either backend's limit on bound parameters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

inline constexpr std::size_t kInListBatch = 500;

// Calls f(placeholders, params) once per batch of `keys`, placeholders "$1, $2, ...".
template <class F>
void for_each_batch(const std::vector<std::string>& keys, F&& f) {
  for (std::size_t first = 0; first < keys.size(); first += kInListBatch) {
    const std::size_t n = std::min(kInListBatch, keys.size() - first);
    std::string list;
    Params params;
    params.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) list += ", ";
      fmt::format_to(std::back_inserter(list), "${}", i + 1);
      params.emplace_back(keys[first + i]);
    }
    f(list, params);
  }
}

}  // namespace tandemquill::db
