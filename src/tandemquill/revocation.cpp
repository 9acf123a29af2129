/*
 * Keeps a bounded first-in-first-out set of revoked token ids, filled at start-up from the store,
 * and a watcher that holds the tokens of open sessions and runs each session's callback once when
 * its token, its account or a sign-out cutoff shows a revocation. create() hooks the cache's
 * insert listener to token_revoked, so ids revoked in this process reach sessions at once. start()
 * runs check() on a strand every interval until stop(). check() collects distinct ids under the
 * lock, reads the source without it, then fires matches. Every match path goes through fire_if,
 * which removes entries under the mutex and posts callbacks guarded by the live flag that
 * Watch::reset clears.
 */
#include "tandemquill/revocation.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tandemquill/db/db.hpp"
#include "tandemquill/db/revoked_tokens.hpp"
#include "tandemquill/db/users.hpp"
#include "tandemquill/log.hpp"

namespace tandemquill::revocation {

// A request of 10 gives capacity 64, and 1000 stays 1000. Reserving that many slots up front means
// the set never rehashes while it fills to capacity.
RevocationCache::RevocationCache(std::size_t requested) : capacity_(std::max(requested, kMinCapacity)) {
  set_.reserve(capacity_);
}

// The mutex is not moved: the new cache gets its own, and `other` is read without taking its lock.
RevocationCache::RevocationCache(RevocationCache&& other) noexcept
    : listener_(std::move(other.listener_)),
      set_(std::move(other.set_)),
      queue_(std::move(other.queue_)),
      capacity_(other.capacity_) {}

// Queue and set always hold the same ids. A present id returns false and keeps its place. At
// capacity 64 with 64 ids, a 65th evicts the oldest from both before it is added.
bool RevocationCache::insert_unlocked(std::string jti) {
  if (set_.contains(std::string_view(jti))) return false;
  while (!queue_.empty() && queue_.size() >= capacity_) {
    set_.erase(queue_.front());
    queue_.pop_front();
  }
  // The queue takes a copy before the string is moved into the set, so this order matters.
  queue_.push_back(jti);
  set_.insert(std::move(jti));
  return true;
}

// The listener is copied under the lock and called after it is released, so a listener that takes
// another lock or calls back into the cache cannot deadlock on mutex_. It runs only for ids that
// were newly added.
void RevocationCache::insert(std::string_view jti) {
  std::function<void(std::string_view)> tell;
  {
    std::lock_guard lock(mutex_);
    if (insert_unlocked(std::string(jti))) tell = listener_;
  }
  if (tell) tell(jti);
}

void RevocationCache::on_insert(std::function<void(std::string_view)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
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

// No listener call is made here. The result can be smaller than the input because of duplicates
// and eviction: 100 distinct ids at capacity 64 leave the last 64.
std::size_t RevocationCache::warm(std::vector<std::string> jtis) {
  std::lock_guard lock(mutex_);
  for (auto& j : jtis) insert_unlocked(std::move(j));
  return set_.size();
}

// The read limit is the clamped capacity, so the store is never asked for more rows than fit. On
// failure the empty cache is still returned, so start-up goes on.
boost::asio::awaitable<std::shared_ptr<RevocationCache>> build_revocation_cache(db::Db& db, std::uint32_t requested) {
  auto cache = std::make_shared<RevocationCache>(requested);
  const auto limit = static_cast<std::int64_t>(cache->capacity());
  try {
    auto job = [&limit](db::Conn& c) { return db::recent_revoked_token_ids(c, limit); };
    auto jtis = co_await db.run(job);
    // This counts the rows read, before duplicates or eviction, so it can differ from size().
    const auto warmed = jtis.size();
    cache->warm(std::move(jtis));
    log::info("tandemquill::revocation", "jwt revocation cache warmed from db", {{"warmed", warmed}});
  } catch (const std::exception& e) {
    log::warn("tandemquill::revocation", "jwt revocation cache warm-up failed", {{"error", e.what()}});
  }
  co_return cache;
}

// ---------------------------------------------------------------- watching open sessions

namespace {

constexpr std::string_view kTarget = "tandemquill::revocation";

// One read runs both queries in a single db.run job. Users with no row are absent from `accounts`,
// and only revoked ids among those asked for are returned.
class DbRevocationSource final : public RevocationSource {
 public:
  explicit DbRevocationSource(db::Db db) : db_(std::move(db)) {}
  boost::asio::awaitable<StoredRevocations> read(const std::vector<std::string>& user_ids,
                                                 const std::vector<std::string>& token_ids) override {
    // The job captures the vectors by reference, so the caller must keep them alive across the
    // await; check() does, by holding them in its own frame.
    auto job = [&user_ids, &token_ids](db::Conn& c) {
      StoredRevocations out;
      for (auto& u : db::user_token_states(c, user_ids))
        out.accounts[u.id] = {u.revoked, u.tokens_invalid_before};
      for (auto& j : db::revoked_token_ids_among(c, token_ids)) out.revoked_token_ids.insert(std::move(j));
      return out;
    };
    co_return co_await db_.run(job);
  }

 private:
  db::Db db_;
};

}  // namespace

// The Db handle is copied into the source.
std::shared_ptr<RevocationSource> make_db_revocation_source(const db::Db& db) {
  return std::make_shared<DbRevocationSource>(db);
}

// This watch is ended first, then the other's state is taken. The other is left with id 0 and no
// flag, so its own reset does nothing.
RevocationWatcher::Watch& RevocationWatcher::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
    live_ = std::move(other.live_);
  }
  return *this;
}

// The flag is cleared before the entry is removed, so a callback already posted sees false and
// does not run. A second call, or a call on a default Watch, returns at once.
void RevocationWatcher::Watch::reset() {
  if (!live_) return;
  *live_ = false;
  live_.reset();
  if (auto owner = owner_.lock()) owner->forget(id_);
  owner_.reset();
}

// The listener holds only a weak pointer: the watcher owns the cache, so a strong one would keep
// both alive forever.
std::shared_ptr<RevocationWatcher> RevocationWatcher::create(std::shared_ptr<RevocationSource> source,
                                                             std::shared_ptr<RevocationCache> cache,
                                                             std::chrono::milliseconds interval) {
  auto w = std::make_shared<RevocationWatcher>(std::move(source), cache, interval);
  if (cache)
    cache->on_insert([weak = std::weak_ptr<RevocationWatcher>(w)](std::string_view jti) {
      if (auto self = weak.lock()) self->token_revoked(jti);
    });
  return w;
}

RevocationWatcher::RevocationWatcher(std::shared_ptr<RevocationSource> source, std::shared_ptr<RevocationCache> cache,
                                     std::chrono::milliseconds interval)
    : source_(std::move(source)), cache_(std::move(cache)), interval_(interval) {}

RevocationWatcher::~RevocationWatcher() = default;

// Entry and Watch share the live flag. Ids start at 1, so 0 marks a moved-from Watch.
RevocationWatcher::Watch RevocationWatcher::watch(Token token, boost::asio::any_io_executor ex,
                                                  std::function<void()> on_revoked) {
  Watch w;
  w.owner_ = weak_from_this();
  w.live_ = std::make_shared<bool>(true);
  std::lock_guard lock(mutex_);
  w.id_ = next_id_++;
  entries_.emplace(w.id_, Entry{std::move(token), std::move(ex), std::move(on_revoked), w.live_});
  return w;
}

// Erasing an id that fire_if already removed does nothing.
void RevocationWatcher::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::size_t RevocationWatcher::watched() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Selected entries are erased under the lock, so each callback is taken at most once. Callbacks
// are posted only after the lock is released.
template <class Hit>
void RevocationWatcher::fire_if(Hit&& hit) {
  std::vector<Entry> fired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (hit(it->second.token)) {
        fired.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // `live` is read on the session's executor, where the Watch is destroyed.
  for (auto& e : fired)
    boost::asio::post(e.ex, [live = std::move(e.live), f = std::move(e.on_revoked)] {
      if (*live) f();
    });
}

// Tokens without an id never match here.
void RevocationWatcher::token_revoked(std::string_view token_id) {
  fire_if([&](const Token& t) { return t.token_id && *t.token_id == token_id; });
}

// A missing cutoff changes nothing. With a cutoff of 1000, a token issued at 1000 is revoked, but
// one issued at 1001 is kept.
void RevocationWatcher::tokens_invalidated(std::string_view user_id, std::optional<std::int64_t> before) {
  if (!before) return;
  fire_if([&](const Token& t) { return t.user_id == user_id && t.issued_at <= *before; });
}

void RevocationWatcher::account_revoked(std::string_view user_id) {
  fire_if([&](const Token& t) { return t.user_id == user_id; });
}

boost::asio::awaitable<void> RevocationWatcher::check() {
  std::vector<std::string> users, tokens;
  {
    // These views point into entry strings and are used only while the lock is held. The vectors
    // keep their own copies for the read.
    std::unordered_set<std::string_view> seen_users, seen_tokens;
    std::lock_guard lock(mutex_);
    for (auto& [id, e] : entries_) {
      if (seen_users.insert(e.token.user_id).second) users.push_back(e.token.user_id);
      if (e.token.token_id && seen_tokens.insert(*e.token.token_id).second) tokens.push_back(*e.token.token_id);
    }
  }
  // Every entry adds its user id, so this is empty only when nothing is watched.
  if (users.empty()) co_return;
  StoredRevocations stored;
  std::optional<std::string> failure;
  try {
    stored = co_await source_->read(users, tokens);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // On a failed read nothing fires, and every entry waits for the next interval.
  if (failure) {
    log::warn(kTarget, "session revocation check failed", {{"error", *failure}});
    co_return;
  }
  // Entries added after the snapshot may be missing from `stored`. Their token id can still match
  // through the cache, but a missing account makes them wait for the next check.
  fire_if([&](const Token& t) {
    if (t.token_id && (stored.revoked_token_ids.contains(*t.token_id) || (cache_ && cache_->contains(*t.token_id))))
      return true;
    auto a = stored.accounts.find(t.user_id);
    if (a == stored.accounts.end()) return false;
    if (a->second.revoked) return true;
    return a->second.tokens_invalid_before && t.issued_at <= *a->second.tokens_invalid_before;
  });
}

// The loop holds `self`, so the watcher lives until the loop ends. A cancelled wait only sets
// `ec`, and the stop flag decides what happens next.
void RevocationWatcher::start(boost::asio::any_io_executor io) {
  // The timer is waited on and cancelled from one strand.
  boost::asio::any_io_executor ex = boost::asio::make_strand(io);
  auto timer = std::make_shared<boost::asio::steady_timer>(ex);
  {
    std::lock_guard lock(mutex_);
    cancel_ = [ex, timer] { boost::asio::post(ex, [timer] { timer->cancel(); }); };
  }
  boost::asio::co_spawn(
      ex,
      [self = shared_from_this(), timer]() -> boost::asio::awaitable<void> {
        while (!self->stopped_.load()) {
          timer->expires_after(self->interval_);
          boost::system::error_code ec;
          co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          // After a wake caused by stop(), this check keeps one more read from running.
          if (self->stopped_.load()) break;
          co_await self->check();
        }
      },
      boost::asio::detached);
}

// The flag is set before the cancel, so a woken loop exits. Called before start(), there is no
// cancel to run, and a later loop never enters its body.
void RevocationWatcher::stop() {
  stopped_.store(true);
  std::function<void()> cancel;
  {
    std::lock_guard lock(mutex_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

}  // namespace tandemquill::revocation
