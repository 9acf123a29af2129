/*
 * Checks session_token_expired, which reads a session's shared TokenCells (expiry, issue time and
 * token id), and shows that a refresh is shared between sessions.
 */
#include "tandemquill/sync/context.hpp"

#include <gtest/gtest.h>

namespace {

using tandemquill::sync::DocContext;
using tandemquill::sync::session_token_expired;
using tandemquill::sync::TokenCells;

// Expiry 0 never expires, a session expires once now reaches its expiry second, and service
// sessions never expire. For example, expiry now + 1 is live and expiry now is expired.
TEST(SessionTokenExpired, ExpiresAtTheStartOfItsSecondExceptForServiceSessions) {
  DocContext ctx;
  ctx.token = std::make_shared<TokenCells>();
  constexpr std::int64_t now = 1'700'000'000;
  struct Case {
    std::int64_t expiry;
    bool service;
    bool expired;
  };
  for (auto c : {Case{0, false, false}, Case{now + 1, false, false}, Case{now, false, true}, Case{now - 5, false, true},
                 Case{now - 5, true, false}}) {
    ctx.token->set(c.expiry, 1, std::nullopt);
    ctx.is_service = c.service;
    EXPECT_EQ(session_token_expired(ctx, now), c.expired) << c.expiry << " " << c.service;
  }
}

// Sessions that share one TokenCells see a refresh made through either of them: b reads a's new
// expiry, issue time and id.
TEST(SessionTokenExpired, ARefreshIsSeenByEverySessionSharingTheCells) {
  auto cells = std::make_shared<TokenCells>();
  DocContext a, b;
  a.token = b.token = cells;
  cells->set(100, 50, std::string("jti-1"));
  EXPECT_TRUE(session_token_expired(b, 100));
  a.token->set(200, 150, std::string("jti-2"));
  EXPECT_FALSE(session_token_expired(b, 100));
  EXPECT_EQ(b.token->token_id(), "jti-2");
  EXPECT_EQ(b.token->issued_at(), 150);
}

}  // namespace
