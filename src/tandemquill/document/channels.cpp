/*
 * Implements both channels declared in channels.hpp. Broadcast senders and receivers share one
 * BroadcastState under a single mutex. It keeps a ring of the newest frames numbered by absolute
 * sequence, and each receiver holds its own read position and polls the state. Senders append,
 * drop the oldest frame beyond capacity, and wake every parked waiter after releasing the lock.
 * Waiters are always resumed through complete_later, posted to their own executor. Session queue
 * ends share a detail::Queue and an atomic sender count; the last sender closes the sending side
 * so the receiver drains what is queued and then ends.
 */
#include "tandemquill/document/channels.hpp"

#include <atomic>
#include <mutex>

#include "tandemquill/document/detail/queue.hpp"

namespace tandemquill::document {

namespace detail {

struct BroadcastState {
  // A zero capacity is raised to 1, so a send always keeps at least the frame just sent: with
  // capacity 1 the ring holds one frame, and 1 is not above 1, so nothing is popped.
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex m;
  const std::size_t capacity;
  detail::Fifo<Frame> frames;
  std::uint64_t first_seq = 0;  // sequence number of frames.front()
  // A zero sender count is what turns an empty poll into Closed; a zero receiver count makes send
  // refuse frames.
  std::size_t senders = 0;
  std::size_t receivers = 0;
  struct Waiting {
    const BroadcastReceiver* owner;
    Waiter<void()> w;
  };
  // Each waiter is tagged with the receiver that parked it, so close() can take out only its own;
  // wake_all takes them all at once.
  std::vector<Waiting> waiters;

  // The sequence number the next sent frame will get: with first_seq 10 and 3 frames held, frames
  // 10 to 12 are kept and end_seq is 13.
  std::uint64_t end_seq() const { return first_seq + frames.size(); }

  // What a receiver at `next` gets now, or none when it must wait.
  std::optional<BroadcastReceiver::Item> poll(std::uint64_t& next) {
    // The reader is behind the oldest kept frame: it jumps to first_seq and learns how many it
    // lost. With next 5 and first_seq 9, it reports missed 4, and the next poll returns frame 9.
    if (next < first_seq) {
      std::uint64_t missed = first_seq - next;
      next = first_seq;
      return BroadcastReceiver::Item(BroadcastReceiver::Lagged{missed});
    }
    // The ring index is the distance from first_seq; next advances only after the frame is taken.
    if (next < end_seq()) return BroadcastReceiver::Item(frames[next++ - first_seq]);
    // Closed comes only after this reader has drained the ring, so frames sent before the last
    // sender left are still delivered.
    if (senders == 0) return BroadcastReceiver::Item(BroadcastReceiver::Closed{});
    return std::nullopt;
  }

  // Moves the list out and unlocks before posting, so no handler is posted under the mutex. The
  // caller's lock is released on return, so callers must not touch the state afterwards.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto w = std::move(waiters);
    waiters.clear();
    lock.unlock();
    for (auto& h : w) complete_later(std::move(h.w));
  }

  // first_seq jumps to end_seq so sequence numbers keep rising; a later subscriber starts at
  // end_seq anyway.
  void drop_receiver() {
    if (--receivers == 0) {
      // Nobody can read them any more.
      first_seq = end_seq();
      frames.clear();
    }
  }
};

}  // namespace detail

BroadcastSender BroadcastSender::make(std::size_t capacity) {
  BroadcastSender s;
  s.state_ = std::make_shared<detail::BroadcastState>(capacity);
  // The returned sender holds the first count; each copy adds one under the lock.
  s.state_->senders = 1;
  return s;
}

BroadcastSender::BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
  if (state_) {
    std::lock_guard lock(state_->m);
    ++state_->senders;
  }
}

BroadcastSender& BroadcastSender::operator=(const BroadcastSender& o) {
  if (this != &o) {
    // The copy takes its own sender count, then the move assignment releases the old one held
    // here.
    BroadcastSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

BroadcastSender& BroadcastSender::operator=(BroadcastSender&& o) noexcept {
  if (this != &o) {
    // The old count is released before taking o's state; the moved-in count is reused, not
    // incremented.
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

BroadcastSender::~BroadcastSender() { release(); }

void BroadcastSender::release() {
  // state_ is moved out first, so a second release (a destructor after a move) does nothing.
  auto s = std::move(state_);
  if (!s) return;
  std::unique_lock lock(s->m);
  // The last sender wakes every waiter, so each polls again and sees Closed once drained.
  if (--s->senders == 0) s->wake_all(lock);
}

bool BroadcastSender::send(Frame frame) const {
  if (!state_) return false;
  auto& s = *state_;
  std::unique_lock lock(s.m);
  if (s.receivers == 0) return false;
  s.frames.push_back(std::move(frame));
  // On overflow the oldest frame goes and first_seq rises by one, which a lagging reader's poll
  // later reports as missed. With capacity 2 and frames 0 and 1 held, sending frame 2 drops frame
  // 0 and first_seq becomes 1.
  if (s.frames.size() > s.capacity) {
    s.frames.pop_front();
    ++s.first_seq;
  }
  // wake_all unlocks; otherwise the lock is released when it goes out of scope.
  if (!s.waiters.empty()) s.wake_all(lock);
  return true;
}

// Frames are copied from the span. Overflow is handled per frame, so a batch larger than capacity
// keeps only its last capacity frames, and waiters are woken once for the whole batch.
bool BroadcastSender::send_all(std::span<const Frame> frames) const {
  if (!state_ || frames.empty()) return false;
  auto& s = *state_;
  std::unique_lock lock(s.m);
  if (s.receivers == 0) return false;
  for (const auto& f : frames) {
    s.frames.push_back(f);
    if (s.frames.size() > s.capacity) {
      s.frames.pop_front();
      ++s.first_seq;
    }
  }
  if (!s.waiters.empty()) s.wake_all(lock);
  return true;
}

// The new receiver starts at end_seq and sees only frames sent after it subscribed.
BroadcastReceiver BroadcastSender::subscribe() const {
  std::lock_guard lock(state_->m);
  ++state_->receivers;
  return BroadcastReceiver(state_, state_->end_seq());
}

std::size_t BroadcastSender::receiver_count() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->m);
  return state_->receivers;
}

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<detail::BroadcastState> s, std::uint64_t next)
    : state_(std::move(s)), next_(next) {}

// o is left with a null state, so its destructor does not drop a receiver count.
BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& o) noexcept
    : state_(std::move(o.state_)), next_(o.next_), detached_(o.detached_) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& o) noexcept {
  if (this != &o) {
    // The old binding moves into a local whose destructor, at the end of this block, drops this
    // receiver's count from the old state.
    BroadcastReceiver dead(std::move(*this));
    state_ = std::move(o.state_);
    next_ = o.next_;
    detached_ = o.detached_;
  }
  return *this;
}

BroadcastReceiver::~BroadcastReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  // A detached receiver already left the count in close(); dropping it again would undercount.
  if (!detached_) state_->drop_receiver();
}

void BroadcastReceiver::close() {
  if (!state_) return;
  // At most one waiter of this receiver is taken, since only one wait is allowed at a time; it is
  // posted after the lock is released.
  std::optional<detail::Waiter<void()>> woken;
  {
    std::lock_guard lock(state_->m);
    // A second close is a no-op.
    if (detached_) return;
    detached_ = true;
    state_->drop_receiver();
    // Rebuilt by move construction: Boost 1.81's any_completion_handler move assignment
    // recurses without end, so vector::erase must not shift the waiters.
    std::vector<detail::BroadcastState::Waiting> kept;
    kept.reserve(state_->waiters.size());
    for (auto& x : state_->waiters) {
      if (x.owner == this && !woken)
        woken.emplace(std::move(x.w));
      else
        kept.push_back(std::move(x));
    }
    state_->waiters.swap(kept);
  }
  // A resumed recv() loops, sees detached_ and returns Closed; a wait_ready callback runs, and
  // try_recv then gives Closed.
  if (woken) detail::complete_later(std::move(*woken));
}

std::optional<BroadcastReceiver::Item> BroadcastReceiver::try_recv() {
  std::lock_guard lock(state_->m);
  // A closed receiver answers Closed even while frames remain.
  if (detached_) return Item(Closed{});
  return state_->poll(next_);
}

bool BroadcastReceiver::ready_locked() const {
  const auto& s = *state_;
  // Mirrors every case in which poll returns something, plus detached_, so a waiter is parked only
  // when poll would return none.
  return detached_ || next_ < s.first_seq || next_ < s.end_seq() || s.senders == 0;
}

void BroadcastReceiver::wait_ready(boost::asio::any_io_executor ex, std::function<void()> ready) {
  detail::Waiter<void()> w{std::move(ex), boost::asio::any_completion_handler<void()>(std::move(ready))};
  {
    std::lock_guard lock(state_->m);
    // The check and the push happen under one lock, so a send in between cannot be missed; the
    // ready case posts outside the lock.
    if (!ready_locked()) {
      state_->waiters.push_back({this, std::move(w)});
      return;
    }
  }
  detail::complete_later(std::move(w));
}

boost::asio::awaitable<BroadcastReceiver::Item> BroadcastReceiver::recv() {
  // The local copy keeps the state alive across the suspensions below.
  auto s = state_;
  for (;;) {
    {
      std::lock_guard lock(s->m);
      if (detached_) {
        Item closed{Closed{}};
        co_return closed;
      }
      if (auto item = s->poll(next_)) co_return std::move(*item);
    }
    auto ex = co_await boost::asio::this_coro::executor;
    // Readiness is checked again under the lock before parking, since a frame may have come after
    // the poll above released it. A wake only signals, so the loop polls again to get the item.
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, p = s.get(), &ex](auto handler) {
          detail::Waiter<void()> w{ex, std::move(handler)};
          std::unique_lock lock(p->m);
          if (ready_locked()) {
            lock.unlock();
            detail::complete_later(std::move(w));
            return;
          }
          p->waiters.push_back({this, std::move(w)});
        },
        boost::asio::use_awaitable);
  }
}

// ---------------------------------------------------------------------------------------------

struct SessionReceiver::Shared {
  explicit Shared(std::size_t cap) : queue(cap) {}
  detail::Queue<Frame> queue;
  // Starts at 1 for the single SessionSender that make_session_queue creates.
  std::atomic<std::size_t> senders{1};
};

std::pair<SessionSender, SessionReceiver> make_session_queue(std::size_t capacity) {
  auto s = std::make_shared<SessionReceiver::Shared>(capacity);
  return {SessionSender(s), SessionReceiver(s)};
}

SessionReceiver::SessionReceiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
SessionReceiver::SessionReceiver(SessionReceiver&&) noexcept = default;
SessionReceiver& SessionReceiver::operator=(SessionReceiver&& o) noexcept {
  if (this != &o) {
    // Replacing the held queue closes it, as the destructor would.
    if (s_) s_->queue.close_receiving();
    s_ = std::move(o.s_);
  }
  return *this;
}
SessionReceiver::~SessionReceiver() {
  // Closing the receiving side drops queued frames, and every later send reports closed.
  if (s_) s_->queue.close_receiving();
}

boost::asio::awaitable<std::optional<Frame>> SessionReceiver::recv() {
  // The local copy keeps the queue alive while the receive is pending.
  auto s = s_;
  co_return co_await s->queue.receive();
}

std::optional<Frame> SessionReceiver::try_recv() { return s_->queue.try_receive(); }

std::optional<std::variant<Frame, SessionReceiver::Ended>> SessionReceiver::poll() {
  auto item = s_->queue.poll();
  if (!item) return std::nullopt;
  // An empty inner optional from the queue means it has ended.
  if (!*item) return Ended{};
  return std::move(**item);
}

void SessionReceiver::wait_ready(boost::asio::any_io_executor ex, std::function<void()> ready) {
  s_->queue.wait_ready({std::move(ex), boost::asio::any_completion_handler<void()>(std::move(ready))});
}

void SessionReceiver::close() {
  if (s_) s_->queue.close_receiving();
}

SessionSender::SessionSender(std::shared_ptr<SessionReceiver::Shared> s) : s_(std::move(s)) {}
SessionSender::SessionSender(const SessionSender& o) : s_(o.s_) {
  // The increment only needs atomicity: the source still holds a count, so the count cannot reach
  // zero meanwhile.
  if (s_) s_->senders.fetch_add(1, std::memory_order_relaxed);
}
SessionSender::SessionSender(SessionSender&& o) noexcept : s_(std::move(o.s_)) {}
SessionSender& SessionSender::operator=(const SessionSender& o) {
  if (this != &o) {
    SessionSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}
SessionSender& SessionSender::operator=(SessionSender&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}
SessionSender::~SessionSender() { release(); }

void SessionSender::release() {
  auto s = std::move(s_);
  // Only the decrement from 1 to 0 closes, and with drop_queued false, so the receiver drains the
  // queued frames and then sees the end.
  if (s && s->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) s->queue.close_sending(false);
}

SessionSender::Result SessionSender::try_send(Frame frame) const {
  // The queue moves the frame only on ok; on full or closed the local copy is released here.
  switch (s_->queue.try_send(frame)) {
    case detail::Queue<Frame>::TrySend::ok: return Result::sent;
    case detail::Queue<Frame>::TrySend::full: return Result::full;
    case detail::Queue<Frame>::TrySend::closed: break;
  }
  return Result::closed;
}

// True once the receiver was destroyed or closed.
bool SessionSender::is_closed() const { return s_->queue.receiver_closed(); }

}  // namespace tandemquill::document
