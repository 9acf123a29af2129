// The bounded in-memory set of revoked token ids in front of the revoked_tokens table.
// It only ever confirms a revocation, so evicting an id costs a lookup, never safety.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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
  // Called with each id insert() adds (not for warm()), outside the lock. Set while the
  // server is built, before anything inserts.
  void on_insert(std::function<void(std::string_view)> listener);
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
  // False when the id was already there.
  bool insert_unlocked(std::string jti);

  mutable std::mutex mutex_;
  std::function<void(std::string_view)> listener_;
  std::unordered_set<std::string, Hash, std::equal_to<>> set_;
  std::deque<std::string> queue_;
  std::size_t capacity_;
};

// The start-up cache: capacity from auth.revocation_cache_capacity, filled with the most
// recent revocations. A failed read is logged and leaves the cache empty.
boost::asio::awaitable<std::shared_ptr<RevocationCache>> build_revocation_cache(db::Db& db, std::uint32_t requested);

// ---------------------------------------------------------------- watching open sessions

// What the store holds for some token ids and accounts.
struct StoredRevocations {
  struct Account {
    bool revoked = false;
    std::optional<std::int64_t> tokens_invalid_before;
  };
  std::unordered_set<std::string> revoked_token_ids;          // of the ids asked for
  std::unordered_map<std::string, Account> accounts;          // of the ids asked for, those that exist
};

class RevocationSource {
 public:
  virtual ~RevocationSource() = default;
  // Throws on a storage failure.
  virtual boost::asio::awaitable<StoredRevocations> read(const std::vector<std::string>& user_ids,
                                                         const std::vector<std::string>& token_ids) = 0;
};

// A few batched statements per read, whatever the number of ids.
std::shared_ptr<RevocationSource> make_db_revocation_source(const db::Db& db);

// One watch over the tokens of every open session of the process. Every interval it reads
// the store once for all of them, instead of each session asking on its own timer;
// revocations made in this process are passed on at once. A session loses access when its
// token id is revoked, its account is revoked, or its user signed out everywhere at or
// after the token's issue second. An account without a row is left alone.
class RevocationWatcher : public std::enable_shared_from_this<RevocationWatcher> {
 public:
  struct Token {
    std::string user_id;
    std::optional<std::string> token_id;
    std::int64_t issued_at = 0;
  };

  // Ends the watch when destroyed. Destroy it on the executor given to watch(): then the
  // callback never runs after it.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept { *this = std::move(other); }
    Watch& operator=(Watch&& other) noexcept;
    ~Watch() { reset(); }
    void reset();
    explicit operator bool() const { return live_ != nullptr; }

   private:
    friend class RevocationWatcher;
    std::weak_ptr<RevocationWatcher> owner_;
    std::uint64_t id_ = 0;
    std::shared_ptr<bool> live_;
  };

  // `cache` (may be null) is consulted for token ids at each check, and its inserts are
  // passed on at once.
  static std::shared_ptr<RevocationWatcher> create(std::shared_ptr<RevocationSource> source,
                                                   std::shared_ptr<RevocationCache> cache,
                                                   std::chrono::milliseconds interval);
  RevocationWatcher(std::shared_ptr<RevocationSource> source, std::shared_ptr<RevocationCache> cache,
                    std::chrono::milliseconds interval);
  RevocationWatcher(const RevocationWatcher&) = delete;
  RevocationWatcher& operator=(const RevocationWatcher&) = delete;
  ~RevocationWatcher();

  // `on_revoked` runs at most once, posted to `ex`.
  Watch watch(Token token, boost::asio::any_io_executor ex, std::function<void()> on_revoked);

  // Revocations made in this process.
  void token_revoked(std::string_view token_id);
  void tokens_invalidated(std::string_view user_id, std::optional<std::int64_t> before);
  void account_revoked(std::string_view user_id);

  // One read of the store for every watched token. A storage failure is logged and the
  // next interval tries again.
  boost::asio::awaitable<void> check();
  // check() every interval until stop().
  void start(boost::asio::any_io_executor ex);
  void stop();

  std::chrono::milliseconds interval() const { return interval_; }
  std::size_t watched() const;

 private:
  struct Entry {
    Token token;
    boost::asio::any_io_executor ex;
    std::function<void()> on_revoked;
    std::shared_ptr<bool> live;
  };
  void forget(std::uint64_t id);
  // Removes and calls back every entry `hit` selects.
  template <class Hit>
  void fire_if(Hit&& hit);

  std::shared_ptr<RevocationSource> source_;
  std::shared_ptr<RevocationCache> cache_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
  std::atomic<bool> stopped_{false};
  std::function<void()> cancel_;  // wakes the periodic task
};

}  // namespace tandemquill::revocation
