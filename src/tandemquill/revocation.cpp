#include "tandemquill/revocation.hpp"

#include <algorithm>

#include "tandemquill/db/db.hpp"
#include "tandemquill/db/revoked_tokens.hpp"
#include "tandemquill/log.hpp"

namespace tandemquill::revocation {

RevocationCache::RevocationCache(std::size_t requested) : capacity_(std::max(requested, kMinCapacity)) {
  set_.reserve(capacity_);
}

RevocationCache::RevocationCache(RevocationCache&& other) noexcept
    : set_(std::move(other.set_)), queue_(std::move(other.queue_)), capacity_(other.capacity_) {}

void RevocationCache::insert_unlocked(std::string jti) {
  if (set_.contains(std::string_view(jti))) return;
  while (!queue_.empty() && queue_.size() >= capacity_) {
    set_.erase(queue_.front());
    queue_.pop_front();
  }
  queue_.push_back(jti);
  set_.insert(std::move(jti));
}

void RevocationCache::insert(std::string_view jti) {
  std::lock_guard lock(mutex_);
  insert_unlocked(std::string(jti));
}

bool RevocationCache::contains(std::string_view jti) const {
  std::lock_guard lock(mutex_);
  return set_.find(jti) != set_.end();
}

std::size_t RevocationCache::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

std::size_t RevocationCache::size() const {
  std::lock_guard lock(mutex_);
  return set_.size();
}

std::size_t RevocationCache::warm(std::vector<std::string> jtis) {
  std::lock_guard lock(mutex_);
  for (auto& j : jtis) insert_unlocked(std::move(j));
  return set_.size();
}

boost::asio::awaitable<std::shared_ptr<RevocationCache>> build_revocation_cache(db::Db& db, std::uint32_t requested) {
  auto cache = std::make_shared<RevocationCache>(requested);
  const auto limit = static_cast<std::int64_t>(cache->capacity());
  try {
    auto job = [&limit](db::Conn& c) { return db::recent_revoked_token_ids(c, limit); };
    auto jtis = co_await db.run(job);
    const auto warmed = jtis.size();
    cache->warm(std::move(jtis));
    log::info("tandemquill::revocation", "jwt revocation cache warmed from db", {{"warmed", warmed}});
  } catch (const std::exception& e) {
    log::warn("tandemquill::revocation", "jwt revocation cache warm-up failed", {{"error", e.what()}});
  }
  co_return cache;
}

}  // namespace tandemquill::revocation
