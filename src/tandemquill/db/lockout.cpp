/*
 * Computes and stores a user's failed-login count and lockout time. next_lockout is pure: inside
 * the reset window it continues the count, outside it restarts at one. From the threshold on it
 * locks for the base duration doubled per extra failure, capped at the maximum.
 * record_failed_login reads the stored state under a lock, applies next_lockout and writes the
 * result in one transaction. The saturating helpers keep every time sum and difference within
 * int64.
 */
#include "tandemquill/db/lockout.hpp"

#include <algorithm>
#include <limits>

namespace tandemquill::db {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Clamps toward the true result's sign: a - b can overflow upward only when b is negative.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

// d is never negative, so only an upward overflow is possible and it saturates at kMax.
std::int64_t sat_add_u(std::int64_t a, std::uint64_t b) {
  std::int64_t d = b > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(b);
  std::int64_t r;
  if (__builtin_add_overflow(a, d, &r)) return kMax;
  return r;
}

std::int64_t to_i64_sat(std::uint64_t v) { return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v); }
}  // namespace

FailedLoginResult next_lockout(const std::optional<LockoutState>& stored, const LockoutPolicy& p, std::int64_t now) {
  FailedLoginResult out;
  // A previous failure stamped after now (clock moved back) counts as inside the window.
  bool in_window = stored && stored->last_failed_login_at &&
                   sat_sub(now, *stored->last_failed_login_at) < to_i64_sat(p.reset_window_secs);
  // Outside the window, or with no earlier failure, the count restarts at 1. Inside, it grows by
  // one and stays at kMax instead of overflowing.
  out.failed_login_count = 1;
  if (in_window) out.failed_login_count = stored->failed_login_count == kMax ? kMax : stored->failed_login_count + 1;

  auto threshold = static_cast<std::int64_t>(p.threshold);
  if (out.failed_login_count >= threshold) {
    // Example with threshold 5, base 60 and max 3600: the 5th failure locks for 60 s and the 7th
    // for 240 s. The 12th would get 7680 s and is capped at 3600. Capping the exponent at 20 keeps
    // the shift well below 64 bits.
    std::int64_t exponent = std::min<std::int64_t>(out.failed_login_count - threshold, 20);
    std::uint64_t duration = p.max_lockout_secs;
    // The shift overflows exactly when base exceeds max >> exponent. In that case, as with a
    // shifted value above max_lockout_secs, the maximum duration is used.
    if (p.base_lockout_secs <= (std::numeric_limits<std::uint64_t>::max() >> exponent)) {
      std::uint64_t d = p.base_lockout_secs << exponent;
      if (d <= p.max_lockout_secs) duration = d;
    }
    out.locked_until = sat_add_u(now, duration);
  } else if (stored && stored->locked_until && *stored->locked_until > now) {
    out.locked_until = stored->locked_until;  // a running lock stays
  }
  return out;
}

// A user id with no row yields the default-constructed state.
LockoutState get_lockout_state(Conn& c, std::string_view user_id) {
  auto r = c.query_opt("SELECT failed_login_count, locked_until, last_failed_login_at FROM users WHERE id = $1",
                       {user_id});
  if (!r) return {};
  return {r->get<std::int64_t>(std::size_t{0}), r->get<std::optional<std::int64_t>>(std::size_t{1}),
          r->get<std::optional<std::int64_t>>(std::size_t{2})};
}

FailedLoginResult record_failed_login(Conn& c, std::string_view user_id, const LockoutPolicy& policy,
                                      std::int64_t now) {
  // For a user id with no row the final update changes nothing, yet the computed result is still
  // returned.
  auto tx = c.transaction();
  std::optional<LockoutState> stored;
  if (c.is_sqlite()) {
    // The write transaction already holds the database write lock; the no-op write keeps the
    // read-then-write safe even under a deferred transaction.
    c.execute("UPDATE users SET id = id WHERE id = $1", {user_id});
    auto r = c.query_opt("SELECT failed_login_count, last_failed_login_at FROM users WHERE id = $1", {user_id});
    if (r) {
      stored = LockoutState{r->get<std::int64_t>(std::size_t{0}), std::nullopt,
                            r->get<std::optional<std::int64_t>>(std::size_t{1})};
      // The current lock matters only when this failure sets none of its own.
      if (next_lockout(stored, policy, now).failed_login_count < static_cast<std::int64_t>(policy.threshold)) {
        auto l = c.query_opt("SELECT locked_until FROM users WHERE id = $1", {user_id});
        if (l) stored->locked_until = l->get<std::optional<std::int64_t>>(std::size_t{0});
      }
    }
  } else {
    // FOR UPDATE holds this user's row until commit, so concurrent failures for one user are
    // counted one after another.
    auto r = c.query_opt(
        "SELECT failed_login_count, last_failed_login_at, locked_until FROM users WHERE id = $1 FOR UPDATE",
        {user_id});
    if (r)
      stored = LockoutState{r->get<std::int64_t>(std::size_t{0}), r->get<std::optional<std::int64_t>>(std::size_t{2}),
                            r->get<std::optional<std::int64_t>>(std::size_t{1})};
  }
  // Computed again with the complete state. The earlier trial call on SQLite lacked locked_until,
  // which cannot change the count it tested.
  FailedLoginResult next = next_lockout(stored, policy, now);
  // last_failed_login_at is set to now on every failure, so each failure restarts the reset
  // window.
  c.execute(
      "UPDATE users SET failed_login_count = $1, last_failed_login_at = $2, locked_until = $3 WHERE id = $4",
      {next.failed_login_count, now, next.locked_until, user_id});
  tx.commit();
  return next;
}

void reset_login_failures(Conn& c, std::string_view user_id) {
  // Clearing last_failed_login_at as well makes the next failure start a fresh count at 1.
  c.execute("UPDATE users SET failed_login_count = 0, locked_until = NULL, last_failed_login_at = NULL WHERE id = $1",
            {user_id});
}

}  // namespace tandemquill::db
