// The two fan-out channels of a loaded document.
//
// Broadcast channel: a bounded ring of shared immutable frames. The publisher never waits; a
// receiver that falls more than the capacity behind loses the oldest frames and is told how
// many. Once every sender is gone, receivers drain what is left and then see the end.
//
// Session queue: a bounded queue of frames for one collaboration session. Targeted sends never
// wait (a full queue loses the frame); the queue counts as closed once its receiver is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tandemquill::document {

using Bytes = std::vector<std::uint8_t>;
// One encoded sync frame, shared by every subscriber it reaches.
using Frame = std::shared_ptr<const Bytes>;
inline Frame make_frame(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

namespace detail {
struct BroadcastState;
template <class T>
class Queue;
}  // namespace detail

class BroadcastReceiver;

class BroadcastSender {
 public:
  // A new channel keeping the last `capacity` frames (at least 1), with no receiver.
  static BroadcastSender make(std::size_t capacity);

  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& o);
  BroadcastSender(BroadcastSender&& o) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& o);
  BroadcastSender& operator=(BroadcastSender&& o) noexcept;
  ~BroadcastSender();

  // Publishes to every receiver; false (frame dropped) when there is none.
  bool send(Frame frame) const;
  // The same for several frames in order, waking the receivers once.
  bool send_all(std::span<const Frame> frames) const;
  BroadcastReceiver subscribe() const;
  std::size_t receiver_count() const;
  bool same_channel(const BroadcastSender& o) const { return state_ == o.state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void release();
  std::shared_ptr<detail::BroadcastState> state_;
};

class BroadcastReceiver {
 public:
  struct Lagged {
    std::uint64_t missed = 0;
  };
  struct Closed {};
  using Item = std::variant<Frame, Lagged, Closed>;

  BroadcastReceiver(BroadcastReceiver&& o) noexcept;
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver();

  // The next frame, a lag report (then the oldest frame still kept follows), or the end.
  boost::asio::awaitable<Item> recv();
  // The same without waiting: none when nothing is pending.
  std::optional<Item> try_recv();
  // Calls `ready` once, posted to `ex`, when try_recv() has something (a frame, a lag report,
  // the end) or the receiver was closed; posted at once when that holds already. A reader
  // waiting this way holds a callback instead of a task. One wait at a time, not together
  // with recv().
  void wait_ready(boost::asio::any_io_executor ex, std::function<void()> ready);
  // Leaves the channel at once: it stops counting this receiver, and a pending or later
  // recv() ends with Closed (a pending wait_ready() is called). Lets a waiting reader be
  // stopped without a broadcast.
  void close();

 private:
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState> s, std::uint64_t next);
  bool ready_locked() const;  // under the state's mutex
  std::shared_ptr<detail::BroadcastState> state_;
  std::uint64_t next_ = 0;
  bool detached_ = false;  // guarded by the state's mutex
};

inline constexpr std::size_t kSessionQueueCapacity = 1024;

class SessionSender;

class SessionReceiver {
 public:
  SessionReceiver(SessionReceiver&&) noexcept;
  SessionReceiver& operator=(SessionReceiver&&) noexcept;
  ~SessionReceiver();

  // The next frame; none once every sender is gone and the queue is drained.
  boost::asio::awaitable<std::optional<Frame>> recv();
  std::optional<Frame> try_recv();
  struct Ended {};
  // Without waiting: the next frame, Ended once the queue is closed and drained, none while
  // the open queue is empty.
  std::optional<std::variant<Frame, Ended>> poll();
  // Calls `ready` once, posted to `ex`, when poll() has something; posted at once when it
  // has already. One wait at a time, not together with recv().
  void wait_ready(boost::asio::any_io_executor ex, std::function<void()> ready);
  // Closes the queue as if the receiver were gone: a pending recv() ends with none.
  void close();

 private:
  friend std::pair<SessionSender, SessionReceiver> make_session_queue(std::size_t capacity);
  struct Shared;
  explicit SessionReceiver(std::shared_ptr<Shared> s);
  std::shared_ptr<Shared> s_;
  friend class SessionSender;
};

class SessionSender {
 public:
  enum class Result { sent, full, closed };
  SessionSender(const SessionSender&);
  SessionSender(SessionSender&&) noexcept;
  SessionSender& operator=(const SessionSender&);
  SessionSender& operator=(SessionSender&&) noexcept;
  ~SessionSender();

  // Never waits.
  Result try_send(Frame frame) const;
  bool is_closed() const;
  bool same_queue(const SessionSender& o) const { return s_ == o.s_; }

 private:
  friend std::pair<SessionSender, SessionReceiver> make_session_queue(std::size_t capacity);
  explicit SessionSender(std::shared_ptr<SessionReceiver::Shared> s);
  void release();
  std::shared_ptr<SessionReceiver::Shared> s_;
};

std::pair<SessionSender, SessionReceiver> make_session_queue(std::size_t capacity = kSessionQueueCapacity);

}  // namespace tandemquill::document
