// Pools of threads for blocking work (database calls, password hashing, image rendering),
// awaited from coroutines so that no I/O thread ever blocks.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandemquill::blocking {

class Pool {
 public:
  // At most `threads` jobs run at once; the rest wait in FIFO order.
  explicit Pool(std::size_t threads) : pool_(threads) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { pool_.join(); }

  // Runs f on a pool thread and resumes the caller on its own executor with the result
  // (or the exception f threw). Capture by reference ([&]): the caller stays suspended until f
  // has run. Closures that own values are refused because g++ 12 destroys a closure temporary
  // inside a co_await expression twice (a double free for a captured string).
  template <class F>
  auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    static_assert(std::is_trivially_destructible_v<F>,
                  "blocking::Pool::run: capture by reference ([&]); g++ 12 destroys closure temporaries in co_await twice");
    using R = std::invoke_result_t<F&>;
    auto home = co_await boost::asio::this_coro::executor;
    // Binding the completion to the pool resumes this coroutine on a pool thread.
    co_await boost::asio::post(boost::asio::bind_executor(pool_.get_executor(), boost::asio::use_awaitable));
    if constexpr (std::is_void_v<R>) {
      std::exception_ptr failure;
      try {
        f();
      } catch (...) {
        failure = std::current_exception();
      }
      co_await boost::asio::post(home, boost::asio::use_awaitable);
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<R> result;
      std::exception_ptr failure;
      try {
        result.emplace(f());
      } catch (...) {
        failure = std::current_exception();
      }
      co_await boost::asio::post(home, boost::asio::use_awaitable);
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*result);
    }
  }

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  void join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace tandemquill::blocking
