/*
 * Supplies the unix-seconds clock and the expiry test that frame dispatch uses to reject a session
 * whose token has run out.
 */
#include "tandemquill/sync/context.hpp"

#include <chrono>

namespace tandemquill::sync {

std::int64_t unix_now() noexcept {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

bool session_token_expired(const DocContext& ctx, std::int64_t now) noexcept {
  if (ctx.is_service) return false;
  // A session without token cells counts as expiry 0, which never expires.
  auto expiry = ctx.token ? ctx.token->expiry() : 0;
  if (expiry == 0) return false;
  return now >= expiry;
}

}  // namespace tandemquill::sync
