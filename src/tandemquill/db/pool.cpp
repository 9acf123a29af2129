/*
 * Hands out connections as Leases from a bounded pool, with all state guarded by one mutex: idle
 * connections, queued waiters and the open_ count, which covers idle, leased and being-opened
 * connections. acquire takes the most recently idled connection, or reserves a slot and opens a
 * connection outside the lock, or queues. release passes a reusable connection straight to the
 * first waiter, or else idles it. Closing a connection frees its slot, and slot_freed_locked
 * passes that slot to the first waiter. A reaper thread closes idle and expired connections, and a
 * Lease returns its connection when it is destroyed.
 */
#include "tandemquill/db/pool.hpp"

#include <algorithm>

#include "tandemquill/log.hpp"

namespace tandemquill::db {

namespace {
constexpr std::string_view kTarget = "tandemquill::db";
}

DbPool::DbPool(Backend backend, std::uint32_t max_connections, PoolSettings settings, Opener opener)
    : backend_(backend), max_(std::max<std::uint32_t>(1, max_connections)), settings_(settings),
      opener_(std::move(opener)) {
  // The thread uses this pool until the destructor sets stopping_ and joins it, so no member can
  // be torn down while the thread still runs.
  reaper_ = std::thread([this] { reaper(); });
}

DbPool::~DbPool() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  reaper_cv_.notify_all();
  reaper_.join();
}

bool DbPool::expired(const Conn& c, Clock::time_point now) const {
  return now - c.opened_at() >= settings_.max_lifetime;
}

std::unique_ptr<Conn> DbPool::open_new(Clock::time_point deadline) {
  try {
    // The opener runs without the lock. If it throws, the slot reserved for it is given back and
    // passed on to the first waiter, if there is one.
    return opener_(deadline);
  } catch (...) {
    std::lock_guard lk(m_);
    --open_;
    slot_freed_locked();
    throw;
  }
}

void DbPool::slot_freed_locked() {
  if (waiters_.empty()) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  // The slot passes to the waiter, which will open a connection itself. Callers have just
  // decremented open_, so the count ends unchanged.
  ++open_;
  w->may_open = true;
  w->done = true;
  w->cv.notify_one();
}

Lease DbPool::acquire(Clock::time_point deadline) {
  const auto start = Clock::now();
  auto warn_if_slow = [&] {
    auto waited = Clock::now() - start;
    if (waited >= settings_.slow_acquire_warning)
      log::warn(kTarget, "slow connection acquire",
                {{"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()}});
  };
  for (;;) {
    std::unique_ptr<Conn> candidate;
    bool open_one = false;
    {
      std::unique_lock lk(m_);
      // Idle connections and free slots go to a newcomer only when nobody is queued, so a later
      // caller never overtakes an earlier one.
      if (waiters_.empty() && !idle_.empty()) {
        candidate = std::move(idle_.back().conn);
        idle_.pop_back();
      } else if (waiters_.empty() && open_ < max_) {
        ++open_;
        open_one = true;
      } else {
        Waiter w;
        waiters_.push_back(&w);
        // The Waiter lives on this stack. On timeout it is removed under the lock, so release and
        // slot_freed_locked never reach it afterwards. The predicate also guards against spurious
        // wakeups.
        if (!w.cv.wait_until(lk, deadline, [&] { return w.done; })) {
          waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
          lk.unlock();
          warn_if_slow();
          throw DbError::database(DbError::Cause::pool_timeout,
                                  "pool timed out while waiting for an open connection");
        }
        if (w.conn) candidate = std::move(w.conn);
        else open_one = true;  // w.may_open
      }
    }
    if (open_one) {
      auto conn = open_new(deadline);
      warn_if_slow();
      return Lease(shared_from_this(), std::move(conn));
    }
    // Test before handing out: a broken or expired connection is closed and we go round again.
    if (candidate->healthy() && !expired(*candidate, Clock::now())) {
      warn_if_slow();
      return Lease(shared_from_this(), std::move(candidate));
    }
    candidate.reset();
    std::lock_guard lk(m_);
    --open_;
    // The slot is ours to reuse on the next round only if nobody queued meanwhile.
    slot_freed_locked();
  }
}

void DbPool::release(std::unique_ptr<Conn> conn) noexcept {
  // A connection left inside a transaction is never reused: it is closed, and its slot is freed.
  bool keep = conn->healthy() && !conn->in_transaction() && !expired(*conn, Clock::now());
  if (!keep) conn.reset();  // close outside the lock
  std::lock_guard lk(m_);
  if (!keep) {
    --open_;
    slot_freed_locked();
    return;
  }
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->done = true;
    w->cv.notify_one();
    return;
  }
  idle_.push_back({std::move(conn), Clock::now()});
}

Db::Stats DbPool::stats() const {
  std::lock_guard lk(m_);
  return {open_, static_cast<std::uint32_t>(idle_.size()), static_cast<std::uint32_t>(waiters_.size())};
}

void DbPool::reaper() {
  // Example: an idle timeout of 10 min and a lifetime of 30 min give a 150 s period, which is
  // clamped to 30 s.
  auto period = std::min(settings_.idle_timeout, settings_.max_lifetime) / 4;
  period = std::clamp<std::chrono::milliseconds>(period, std::chrono::milliseconds(50), std::chrono::seconds(30));
  std::unique_lock lk(m_);
  while (!stopping_) {
    reaper_cv_.wait_for(lk, period, [&] { return stopping_; });
    if (stopping_) break;
    auto now = Clock::now();
    std::vector<std::unique_ptr<Conn>> closing;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= settings_.idle_timeout || expired(*it->conn, now)) {
        closing.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    if (closing.empty()) continue;
    lk.unlock();
    // Destroying the collected connections here closes them without holding the lock.
    closing.clear();
    lk.lock();
  }
  // Close the rest outside the lock on the way out.
  auto rest = std::move(idle_);
  lk.unlock();
}

// ---- Lease ----

Lease::Lease(std::shared_ptr<DbPool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::Lease(Lease&& o) noexcept = default;

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection held before the assignment goes back to its own pool before the other lease's
    // pool and connection are taken.
    if (conn_) pool_->release(std::move(conn_));
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() {
  if (conn_) pool_->release(std::move(conn_));
}

}  // namespace tandemquill::db
