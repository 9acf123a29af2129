// Waiting primitives of the document engine: a bounded queue with waiting or non-waiting
// senders and one receiver, a one-shot reply slot, and an async mutex. Internal: included by
// the engine's sources only, so Asio's handler machinery stays out of the public headers.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tandemquill/document/detail/fifo.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandemquill::document::detail {

// A suspended waiter: its handler and the executor of the coroutine that waits.
template <class Sig>
struct Waiter {
  boost::asio::any_io_executor ex;
  boost::asio::any_completion_handler<Sig> h;
};

// Resumes a waiter later on its own executor: never under our lock, never re-entrantly.
template <class Sig, class... Args>
void complete_later(Waiter<Sig>&& w, Args&&... args) {
  boost::asio::post(w.ex, [h = std::move(w.h), ... a = std::forward<Args>(args)]() mutable { std::move(h)(std::move(a)...); });
}

// Bounded FIFO with one consumer. Senders either wait for room (send) or give up at once
// (try_send). Either side can close: a closed receiver makes every send fail (queued items are
// dropped); closed senders let the receiver drain what is queued and then see the end.
template <class T>
class Queue {
 public:
  enum class TrySend { ok, full, closed };

  explicit Queue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // On ok the item was moved in; otherwise it is left with the caller.
  TrySend try_send(T& item) {
    std::unique_lock lock(m_);
    if (recv_closed_ || send_closed_) return TrySend::closed;
    if (items_.size() >= cap_ || !senders_.empty()) return TrySend::full;
    push_locked(lock, std::move(item));
    return TrySend::ok;
  }

  // Waits for room; false when the queue closed first (the item is dropped). Taken by
  // reference: the caller's object lives while the caller is suspended.
  boost::asio::awaitable<bool> send(T&& item) {
    {
      std::unique_lock lock(m_);
      if (recv_closed_ || send_closed_) co_return false;
      if (items_.size() < cap_ && senders_.empty()) {
        push_locked(lock, std::move(item));
        co_return true;
      }
    }
    auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        [this, &item, &ex](auto handler) {
          Waiter<void(bool)> w{ex, std::move(handler)};
          std::unique_lock lock(m_);
          if (recv_closed_ || send_closed_) {
            lock.unlock();
            complete_later(std::move(w), false);
            return;
          }
          if (items_.size() < cap_ && senders_.empty()) {
            push_locked(lock, std::move(item));
            lock.unlock();
            complete_later(std::move(w), true);
            return;
          }
          senders_.push_back(WaitingSender{std::move(item), std::move(w)});
        },
        boost::asio::use_awaitable);
  }

  std::optional<T> try_receive() {
    std::unique_lock lock(m_);
    return pop_locked(lock);
  }

  // The next item; none once the senders closed and everything queued was taken, or once
  // the receiving side was closed.
  boost::asio::awaitable<std::optional<T>> receive() {
    {
      std::unique_lock lock(m_);
      if (auto v = pop_locked(lock)) co_return v;
      if (send_closed_ || recv_closed_) co_return std::nullopt;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<T>)>(
        [this, &ex](auto handler) {
          Handler w{ex, std::move(handler)};
          std::unique_lock lock(m_);
          if (auto v = pop_locked(lock)) {
            lock.unlock();
            complete_later(std::move(w), std::move(v));
            return;
          }
          if (send_closed_ || recv_closed_) {
            lock.unlock();
            complete_later(std::move(w), std::optional<T>());
            return;
          }
          receiver_.emplace(std::move(w));
        },
        boost::asio::use_awaitable);
  }

  // What receive() would give without waiting: none while the open queue is empty, an empty
  // item once it ended.
  std::optional<std::optional<T>> poll() {
    std::unique_lock lock(m_);
    if (auto v = pop_locked(lock)) return v;
    if (send_closed_ || recv_closed_) return std::optional<T>();
    return std::nullopt;
  }

  // Completes `w` once poll() has something; at once when it has already. One wait at a time
  // (a second one replaces the first), not together with receive().
  void wait_ready(Waiter<void()>&& w) {
    {
      std::lock_guard lock(m_);
      if (items_.empty() && !send_closed_ && !recv_closed_) {
        ready_.reset();  // rebuilt, never move-assigned (Boost 1.81)
        ready_.emplace(std::move(w));
        return;
      }
    }
    complete_later(std::move(w));
  }

  // The receiver is gone: queued items and waiting senders' items are dropped, sends fail.
  void close_receiving() {
    Fifo<T> dropped;
    Fifo<WaitingSender> waiting;
    std::optional<Handler> rx;
    std::optional<Waiter<void()>> ready;
    {
      std::lock_guard lock(m_);
      recv_closed_ = true;
      dropped.swap(items_);
      waiting.swap(senders_);
      rx.swap(receiver_);
      ready.swap(ready_);
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) complete_later(std::move(waiting[i].waiter), false);
    if (rx) complete_later(std::move(*rx), std::optional<T>());
    if (ready) complete_later(std::move(*ready));
  }

  // The senders are gone: the receiver takes what is queued, then sees the end. With
  // `drop_queued` the queued items are dropped at once instead.
  void close_sending(bool drop_queued) {
    Fifo<T> dropped;
    Fifo<WaitingSender> waiting;
    std::optional<Handler> rx;
    std::optional<Waiter<void()>> ready;
    {
      std::lock_guard lock(m_);
      send_closed_ = true;
      if (drop_queued) dropped.swap(items_);
      waiting.swap(senders_);
      if (items_.empty()) rx.swap(receiver_);
      ready.swap(ready_);
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) complete_later(std::move(waiting[i].waiter), false);
    if (rx) complete_later(std::move(*rx), std::optional<T>());
    if (ready) complete_later(std::move(*ready));
  }

  bool receiver_closed() const {
    std::lock_guard lock(m_);
    return recv_closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return items_.size();
  }
  std::size_t capacity() const { return cap_; }

 private:
  using Handler = Waiter<void(std::optional<T>)>;
  struct WaitingSender {
    T item;
    Waiter<void(bool)> waiter;
  };

  // Adds an item; hands it straight to a waiting receiver.
  void push_locked(std::unique_lock<std::mutex>& lock, T&& item) {
    if (receiver_) {
      auto rx = std::move(*receiver_);
      receiver_.reset();
      lock.unlock();
      complete_later(std::move(rx), std::optional<T>(std::move(item)));
      lock.lock();
      return;
    }
    items_.push_back(std::move(item));
    if (ready_) {
      auto w = std::move(*ready_);
      ready_.reset();
      lock.unlock();
      complete_later(std::move(w));
      lock.lock();
    }
  }

  // Takes the oldest item and lets the first waiting sender in.
  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty() || recv_closed_) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    if (!senders_.empty()) {
      auto w = std::move(senders_.front());
      senders_.pop_front();
      items_.push_back(std::move(w.item));
      lock.unlock();
      complete_later(std::move(w.waiter), true);
      lock.lock();
    }
    return v;
  }

  mutable std::mutex m_;
  std::size_t cap_;
  Fifo<T> items_;
  Fifo<WaitingSender> senders_;
  std::optional<Handler> receiver_;
  std::optional<Waiter<void()>> ready_;  // a reader waiting by callback
  bool recv_closed_ = false;
  bool send_closed_ = false;
};

// One value travelling from one sender to one waiter. A sender destroyed without a value
// completes the wait with none, so a lost reply is observable and never a hang.
template <class T>
class OneShot {
  struct State {
    std::mutex m;
    std::optional<T> value;
    bool done = false;
    std::optional<Waiter<void(std::optional<T>)>> waiter;

    void finish(std::optional<T> v) {
      std::optional<Waiter<void(std::optional<T>)>> w;
      {
        std::lock_guard lock(m);
        if (done) return;
        done = true;
        if (waiter) {
          w.swap(waiter);
        } else {
          value = std::move(v);
          return;
        }
      }
      complete_later(std::move(*w), std::move(v));
    }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { drop(); }
    void send(T v) {
      if (auto s = std::move(s_)) s->finish(std::move(v));
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    void drop() {
      if (auto s = std::move(s_)) s->finish(std::nullopt);
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // The value, or none when the sender went away without one.
    boost::asio::awaitable<std::optional<T>> wait() {
      auto s = s_;
      {
        std::lock_guard lock(s->m);
        if (s->done) co_return std::move(s->value);
      }
      auto ex = co_await boost::asio::this_coro::executor;
      co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<T>)>(
          [p = s.get(), &ex](auto handler) {
            Waiter<void(std::optional<T>)> w{ex, std::move(handler)};
            std::unique_lock lock(p->m);
            if (p->done) {
              auto v = std::move(p->value);
              lock.unlock();
              complete_later(std::move(w), std::move(v));
              return;
            }
            p->waiter.emplace(std::move(w));
          },
          boost::asio::use_awaitable);
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// A mutex whose lock is awaited: waiters queue in FIFO order.
class AsyncMutex {
 public:
  boost::asio::awaitable<void> lock() {
    {
      std::lock_guard g(m_);
      if (!locked_) {
        locked_ = true;
        co_return;
      }
    }
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, &ex](auto handler) {
          Waiter<void()> w{ex, std::move(handler)};
          std::unique_lock g(m_);
          if (!locked_) {
            locked_ = true;
            g.unlock();
            complete_later(std::move(w));
            return;
          }
          waiters_.push_back(std::move(w));
        },
        boost::asio::use_awaitable);
  }
  void unlock() {
    std::optional<Waiter<void()>> next;
    {
      std::lock_guard g(m_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next.emplace(std::move(waiters_.front()));  // ownership passes straight to the waiter
      waiters_.pop_front();
    }
    complete_later(std::move(*next));
  }

 private:
  std::mutex m_;
  bool locked_ = false;
  Fifo<Waiter<void()>> waiters_;
};

}  // namespace tandemquill::document::detail
