/*
 * Checks that Pool runs a job off the io_context thread, and that it hands the job's result back
 * to the awaiting coroutine on that thread. It also checks that a job's exception is rethrown
 * there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tandemquill/blocking.hpp"

namespace tandemquill::blocking {

TEST(BlockingPool, RunsOffTheCallerThreadAndResumesOnIt) {
  boost::asio::io_context io;
  Pool pool(2);
  std::thread::id io_thread, job_thread, resumed_thread;
  int value = 0;
  bool threw = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        io_thread = std::this_thread::get_id();
        value = co_await pool.run([&] {
          job_thread = std::this_thread::get_id();
          return 42;
        });
        resumed_thread = std::this_thread::get_id();
        try {
          co_await pool.run([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          threw = true;
        }
      },
      boost::asio::detached);
  // run() returns once the detached coroutine has finished, so the checks below see its final
  // values.
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(job_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
  EXPECT_TRUE(threw);
}

}  // namespace tandemquill::blocking
