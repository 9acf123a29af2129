// The process frame around the client's async main: the runtime it runs on, the exit
// status it turns into, and the hook that leaves a usable terminal after a crash.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tql {

// The async main runs on `main()`, driven by the process's main thread; everything it
// spawns runs on the worker threads.
class Runtime {
 public:
  // 0 workers: one per available processor.
  explicit Runtime(std::size_t workers = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::io_context& main() { return main_; }
  boost::asio::thread_pool::executor_type workers() { return workers_->get_executor(); }
  // Stops the workers and waits for them; cancels what still runs there.
  void shutdown();

 private:
  boost::asio::io_context main_;
  std::unique_ptr<boost::asio::thread_pool> workers_;
};

// Builds the runtime, runs the async main on it and returns the exit status: 0, the
// status the async main chose, or 1 after an "Error: " report on standard error.
int start_runtime(int argc, char** argv);

// Once, first thing of the async main: a crash on any thread restores the terminal (when
// the console registered how) before the previous handler reports it.
void install_panic_hook();
// The console registers how to leave raw mode and the alternate screen; nullptr clears it.
void set_terminal_restore(void (*restore)() noexcept);

}  // namespace tql
