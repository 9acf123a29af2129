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

// "$first,$first+1,...": `count` numbered placeholders.
inline std::string placeholder_list(std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "${}", first + i);
  }
  return out;
}

// Calls f(placeholders, params) once per batch of `keys`, placeholders "$1,$2,...".
template <class F>
void for_each_batch(const std::vector<std::string>& keys, F&& f) {
  for (std::size_t first = 0; first < keys.size(); first += kInListBatch) {
    const std::size_t n = std::min(kInListBatch, keys.size() - first);
    Params params;
    params.reserve(n);
    for (std::size_t i = 0; i < n; ++i) params.emplace_back(keys[first + i]);
    f(placeholder_list(1, n), params);
  }
}

}  // namespace tandemquill::db
