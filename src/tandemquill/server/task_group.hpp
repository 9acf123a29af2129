// Helper tasks of one connection, started on its executor and awaited before the state
// they use goes away.
#pragma once

#include <exception>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandemquill::server {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex) : ex_(ex), done_(ex) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // `make()` gives the task's awaitable; it is called at once.
  template <class Make>
  void spawn(Make&& make) {
    ++running_;
    boost::asio::co_spawn(ex_, make(), [this](std::exception_ptr) {
      --running_;
      done_.cancel();
    });
  }
  // Waits until every task has ended; the caller makes them end first.
  boost::asio::awaitable<void> join() {
    while (running_ > 0) {
      done_.expires_at(boost::asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await done_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer done_;
  int running_ = 0;
};

}  // namespace tandemquill::server
