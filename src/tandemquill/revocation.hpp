// The bounded in-memory set of revoked token ids in front of the revoked_tokens table.
// It only ever confirms a revocation, so evicting an id costs a lookup, never safety.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tandemquill::db {
class Db;
}

namespace tandemquill::revocation {

class RevocationCache {
 public:
  static constexpr std::size_t kMinCapacity = 64;

  // Capacity max(requested, 64), allocated up front.
  static RevocationCache with_capacity(std::size_t requested) { return RevocationCache(requested); }
  explicit RevocationCache(std::size_t requested);
  RevocationCache(RevocationCache&& other) noexcept;

  // First in, first out: re-inserting a present id does not move it, contains() does
  // not refresh it. The lock is held for a few set and queue steps only.
  void insert(std::string_view jti);
  bool contains(std::string_view jti) const;
  std::size_t capacity() const;
  std::size_t size() const;
  // Inserts the ids in the given order under one lock; returns the size afterwards.
  std::size_t warm(std::vector<std::string> jtis);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void insert_unlocked(std::string jti);

  mutable std::mutex mutex_;
  std::unordered_set<std::string, Hash, std::equal_to<>> set_;
  std::deque<std::string> queue_;
  std::size_t capacity_;
};

// The start-up cache: capacity from auth.revocation_cache_capacity, filled with the most
// recent revocations. A failed read is logged and leaves the cache empty.
boost::asio::awaitable<std::shared_ptr<RevocationCache>> build_revocation_cache(db::Db& db, std::uint32_t requested);

}  // namespace tandemquill::revocation
