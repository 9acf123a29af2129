// Login lockout: consecutive failures per account and the doubling lock they set.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tandemquill/db/clock.hpp"
#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

struct LockoutState {
  std::int64_t failed_login_count = 0;
  std::optional<std::int64_t> locked_until;
  std::optional<std::int64_t> last_failed_login_at;
  bool operator==(const LockoutState&) const = default;
};

// The policy values of auth.lockout, passed in by the callers.
struct LockoutPolicy {
  std::uint32_t threshold = 5;
  std::uint64_t base_lockout_secs = 60;
  std::uint64_t max_lockout_secs = 3600;
  std::uint64_t reset_window_secs = 900;
};

struct FailedLoginResult {
  std::int64_t failed_login_count = 0;
  std::optional<std::int64_t> locked_until;
  bool operator==(const FailedLoginResult&) const = default;
};

// The new count and lock after one more failure at `now`, given the stored state (none when the
// account has no row). All arithmetic saturates, whatever the stored values or the policy.
FailedLoginResult next_lockout(const std::optional<LockoutState>& stored, const LockoutPolicy& policy,
                               std::int64_t now);

// The default state for an unknown account.
LockoutState get_lockout_state(Conn& c, std::string_view user_id);

// Records one failure in a transaction that holds the row from the read to the write, so
// concurrent failures for one account are counted one after the other. Must not be called
// inside another transaction.
FailedLoginResult record_failed_login(Conn& c, std::string_view user_id, const LockoutPolicy& policy,
                                      std::int64_t now = now_unix_secs());

void reset_login_failures(Conn& c, std::string_view user_id);

}  // namespace tandemquill::db
