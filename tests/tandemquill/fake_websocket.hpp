// An in-memory WebSocket for the realtime tests: the test plays the client through a
// handle that outlives the socket, and drives one io_context on its own thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tandemquill/server/http.hpp"

namespace tqtest {

// State shared by the test and FakeWebSocket through a shared_ptr. The two timers act as wake-up
// signals rather than clocks: a waiting read or write arms one to never expire, and cancelling it
// wakes the waiter.
struct FakeClient {
  explicit FakeClient(boost::asio::io_context& io) : read_wake(io), write_wake(io) {}

  std::deque<tandemquill::server::WebSocket::Message> inbox;  // client to server
  std::vector<tandemquill::server::WebSocket::Message> sent;  // server to client
  bool closed = false;   // the client went away (end of stream)
  bool aborted = false;  // the server dropped the connection
  bool block_writes = false;
  // Zero means no limit; otherwise a longer inbound message makes the read drop the connection.
  std::size_t read_limit = 0;
  std::vector<std::pair<std::uint16_t, std::string>> close_frames;
  boost::asio::steady_timer read_wake, write_wake;

  void send_text(std::string text) { push({std::move(text), false}); }
  void send_binary(std::string bytes) { push({std::move(bytes), true}); }
  void push(tandemquill::server::WebSocket::Message m) {
    inbox.push_back(std::move(m));
    // The cancel wakes a read parked on the timer; redirect_error swallows the cancellation error
    // and the read loop checks the inbox again.
    read_wake.cancel();
  }
  void hang_up() {
    closed = true;
    read_wake.cancel();
  }
  void unblock() {
    block_writes = false;
    write_wake.cancel();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& m : sent) out.push_back(m.data);
    return out;
  }
  bool gone() const { return aborted || closed; }
};

class FakeWebSocket final : public tandemquill::server::WebSocket {
 public:
  explicit FakeWebSocket(std::shared_ptr<FakeClient> c) : c_(std::move(c)) {}

  boost::asio::awaitable<std::optional<Message>> read() override {
    namespace asio = boost::asio;
    // Loops because a wake-up may bring nothing to deliver; it leaves once a message is queued or
    // either side is gone.
    while (c_->inbox.empty() && !c_->gone()) {
      c_->read_wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await c_->read_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // After an abort, queued messages are dropped; after a client hang-up, queued messages are
    // still delivered before end of stream.
    if (c_->aborted || c_->inbox.empty()) co_return std::nullopt;
    auto m = std::move(c_->inbox.front());
    c_->inbox.pop_front();
    // The oversized message is consumed and the connection marked aborted, so later reads and
    // writes fail as well.
    if (c_->read_limit && m.data.size() > c_->read_limit) {
      c_->aborted = true;
      co_return std::nullopt;
    }
    co_return m;
  }
  boost::asio::awaitable<bool> write(std::string_view data, bool binary) override {
    namespace asio = boost::asio;
    // Writes park while block_writes is set, which models a slow client; unblock or abort releases
    // them.
    while (c_->block_writes && !c_->aborted) {
      c_->write_wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await c_->write_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (c_->aborted || c_->closed) co_return false;
    c_->sent.push_back({std::string(data), binary});
    co_return true;
  }
  boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    c_->close_frames.emplace_back(code, std::string(reason));
    // Records the close frame, then aborts, which wakes any parked read or write.
    abort();
    co_return;
  }
  boost::asio::awaitable<bool> ping() override { co_return !c_->gone(); }
  void set_read_limit(std::size_t message_bytes, std::size_t) override { c_->read_limit = message_bytes; }
  void abort() override {
    c_->aborted = true;
    c_->read_wake.cancel();
    c_->write_wake.cancel();
  }

 private:
  std::shared_ptr<FakeClient> c_;
};

// Runs the context until `done` holds or the time is up; true when it holds.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // run_for leaves the context stopped once it runs out of work, and a stopped context returns
    // at once until restarted; 2 ms slices keep done polled often.
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tqtest
