// The wall clock of the document engine, injectable so that idle times, snapshot intervals and
// retention ages can be tested without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tandemquill::document {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole Unix seconds; 0 while the clock reads before 1970.
  virtual std::int64_t now_unix_secs() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_secs() const override;
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start = 1'700'000'000) : now_(start) {}
  std::int64_t now_unix_secs() const override {
    auto v = now_.load(std::memory_order_relaxed);
    return v < 0 ? 0 : v;
  }
  void set(std::int64_t secs) { now_.store(secs, std::memory_order_relaxed); }
  void advance(std::int64_t secs) { now_.fetch_add(secs, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> now_;
};

std::shared_ptr<const Clock> system_clock();

}  // namespace tandemquill::document
