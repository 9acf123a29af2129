// LIMIT and OFFSET values as bound: a negative LIMIT would mean "every row" on SQLite and an
// error on Postgres, so both read it as no rows; a negative OFFSET starts at the first row.
#pragma once

#include <cstdint>

namespace tandemquill::db {

constexpr std::int64_t row_limit(std::int64_t n) noexcept { return n < 0 ? 0 : n; }
constexpr std::int64_t row_offset(std::int64_t n) noexcept { return n < 0 ? 0 : n; }

}  // namespace tandemquill::db
