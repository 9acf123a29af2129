// The clock of every time column the storage layer stamps.
#pragma once

#include <chrono>
#include <cstdint>

namespace tandemquill::db {

// Whole Unix seconds by the real-time clock; 0 while the clock reads before 1970.
inline std::int64_t now_unix_secs() noexcept {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace tandemquill::db
