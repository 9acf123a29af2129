// The lockout arithmetic on its own: counting window, doubling, caps and saturation.
#include <gtest/gtest.h>

#include <limits>

#include "tandemquill/db/invites.hpp"
#include "tandemquill/db/lockout.hpp"

namespace tandemquill::db {
namespace {

// Fixed clock reading in seconds, far enough from both ends of the range that kNow - 900 and kNow
// + 5000 are plain values.
constexpr std::int64_t kNow = 1'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

LockoutState at(std::int64_t count, std::optional<std::int64_t> last, std::optional<std::int64_t> lock = {}) {
  return {count, lock, last};
}

// With the default policy, failures 1 to 4 set no lock, and the 5th sets 60 s. Each later failure
// doubles the lock: 120, 240, 480, 960. The failures are 10 s apart, so every one of them stays
// inside the counting window.
TEST(LockoutMath, DefaultPolicyDoublesFromTheThreshold) {
  LockoutPolicy p;
  std::optional<LockoutState> s;  // no row yet counts as no previous failure
  std::int64_t now = kNow;
  std::vector<std::optional<std::int64_t>> locks;
  for (int i = 0; i < 9; ++i) {
    auto r = next_lockout(s, p, now);
    EXPECT_EQ(r.failed_login_count, i + 1);
    // Stores the lock length relative to the current failure, or nullopt when no lock is set.
    locks.push_back(r.locked_until ? std::optional<std::int64_t>(*r.locked_until - now) : std::nullopt);
    // Feeds the result back as the stored row would hold it, stamping this failure at now.
    s = LockoutState{r.failed_login_count, r.locked_until, now};
    now += 10;
  }
  std::vector<std::optional<std::int64_t>> want = {{}, {}, {}, {}, 60, 120, 240, 480, 960};
  EXPECT_EQ(locks, want);
  // Waiting out the 960 s lock passes the 900 s window: the run starts again and the lock goes.
  auto r = next_lockout(s, p, now + 960);
  EXPECT_EQ(r, (FailedLoginResult{1, std::nullopt}));
}

// Exactly 900 s since the last failure restarts the run (2 becomes 1), while 899 s continues it (2
// becomes 3). A stamp ahead of now, or no stamp at all, is also checked here.
TEST(LockoutMath, WindowIsStrictAndTreatsAFutureStampAsInside) {
  LockoutPolicy p;
  EXPECT_EQ(next_lockout(at(2, kNow - 900), p, kNow).failed_login_count, 1);
  EXPECT_EQ(next_lockout(at(2, kNow - 899), p, kNow).failed_login_count, 3);
  EXPECT_EQ(next_lockout(at(2, kNow + 5000), p, kNow).failed_login_count, 3);
  EXPECT_EQ(next_lockout(at(2, std::nullopt), p, kNow).failed_login_count, 1);
}

TEST(LockoutMath, ThresholdEdges) {
  // Positional policy fields are threshold, base seconds, cap and window. Threshold 1 locks on the
  // first failure for the base of 60 s.
  LockoutPolicy one{1, 60, 3600, 900};
  EXPECT_EQ(next_lockout(std::nullopt, one, kNow), (FailedLoginResult{1, kNow + 60}));
  // With threshold 0 the first failure already lies one step past the threshold, so the base is
  // doubled once: 120.
  LockoutPolicy zero{0, 60, 3600, 900};
  EXPECT_EQ(next_lockout(std::nullopt, zero, kNow), (FailedLoginResult{1, kNow + 120}));
  // The 600 s base is above the 30 s cap, so the cap wins.
  LockoutPolicy small_cap{5, 600, 30, 900};
  EXPECT_EQ(next_lockout(at(4, kNow - 1), small_cap, kNow).locked_until, kNow + 30);
  // A zero base gives a lock that ends at the current second.
  LockoutPolicy no_base{5, 0, 3600, 900};
  EXPECT_EQ(next_lockout(at(4, kNow - 1), no_base, kNow).locked_until, kNow);
}

// Count 1001 against threshold 1 would give exponent 1000, but the lock is 1 << 20, so the
// doubling stops at 20 steps. A base of 2^60 shifted by 20 does not fit in 64 bits, so the cap of
// 12345 is returned.
TEST(LockoutMath, ExponentStopsAtTwentyAndOverflowGivesTheCap) {
  LockoutPolicy p{1, 1, std::numeric_limits<std::uint64_t>::max(), 900};
  EXPECT_EQ(next_lockout(at(1000, kNow - 1), p, kNow).locked_until, kNow + (1 << 20));
  LockoutPolicy huge{1, std::uint64_t{1} << 60, 12345, 900};
  EXPECT_EQ(next_lockout(at(1000, kNow - 1), huge, kNow).locked_until, kNow + 12345);
}

TEST(LockoutMath, SaturatesInsteadOfOverflowing) {
  const auto umax = std::numeric_limits<std::uint64_t>::max();
  // A cap beyond the signed range ends the lock at the last representable second.
  LockoutPolicy p{1, umax, umax, umax};
  EXPECT_EQ(next_lockout(at(1, kNow - 1), p, kNow).locked_until, kMax);
  // The count stops at its maximum; a window beyond the signed range still compares.
  EXPECT_EQ(next_lockout(at(kMax, 0), p, kNow).failed_login_count, kMax);
  // A stamp far in the past cannot overflow the elapsed time into the window.
  LockoutPolicy d;
  EXPECT_EQ(next_lockout(at(3, std::numeric_limits<std::int64_t>::min()), d, kNow).failed_login_count, 1);
  // A stamp of kMax seen from now = -5 gives a negative elapsed time, which counts as inside the
  // window, so the run goes on from 3 to 4.
  EXPECT_EQ(next_lockout(at(3, kMax), d, -5).failed_login_count, 4);
}

// The count goes from 1 to 2, below the default threshold, so no new lock is set. An existing lock
// is kept only while it ends after now; a lock ending at now or earlier is dropped.
TEST(LockoutMath, BelowThresholdKeepsOnlyARunningLock) {
  LockoutPolicy p;
  EXPECT_EQ(next_lockout(at(1, kNow - 1, kNow + 30), p, kNow).locked_until, kNow + 30);
  EXPECT_EQ(next_lockout(at(1, kNow - 1, kNow), p, kNow).locked_until, std::nullopt);
  EXPECT_EQ(next_lockout(at(1, kNow - 1, kNow - 30), p, kNow).locked_until, std::nullopt);
}

TEST(InviteCheck, RefusalsInOrder) {
  // Returns an empty string when the invite is accepted, or the InvalidInput payload otherwise.
  auto refusal = [](InviteRow row, std::int64_t now) -> std::string {
    try {
      check_invite_redeemable(row, now);
      return "";
    } catch (const ServerError& e) {
      EXPECT_EQ(e.kind(), ServerError::Kind::InvalidInput);
      return e.payload();
    }
  };
  // The base row is redeemable at time 100: one use allowed, none taken, no expiry, not revoked.
  InviteRow base{"c", std::nullopt, "viewer", 1, 0, std::nullopt, false, 0};
  EXPECT_EQ(refusal(base, 100), "");
  auto revoked_expired = base;
  revoked_expired.revoked = true;
  revoked_expired.expires_at = 50;
  // Revoked and expired at once: revocation is reported first.
  EXPECT_EQ(refusal(revoked_expired, 100), "invite code has been revoked");
  auto expired_used = base;
  expired_used.expires_at = 99;
  expired_used.use_count = 1;
  // Expired and used up at once: expiry is reported before exhaustion.
  EXPECT_EQ(refusal(expired_used, 100), "invite code has expired");
  auto at_expiry = base;
  at_expiry.expires_at = 100;
  // Expiry is strict, so an invite whose expires_at equals now is still accepted.
  EXPECT_EQ(refusal(at_expiry, 100), "");
  auto used = base;
  used.use_count = 1;
  EXPECT_EQ(refusal(used, 100), "invite code has been fully used");
  // A max_uses of zero or below means no limit, whatever the use count.
  for (std::int64_t unlimited : {0, -1}) {
    auto u = base;
    u.max_uses = unlimited;
    u.use_count = 1'000'000;
    EXPECT_EQ(refusal(u, 100), "");
  }
}

}  // namespace
}  // namespace tandemquill::db
