/*
 * Builds the `Runtime` and runs the async main on the main `io_context`, driven by the main
 * thread. It then stops the workers and turns the result into an exit status. It also provides a
 * terminate handler that calls the registered terminal restore before the previous handler.
 */
#include "tql/runtime.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "tql/client_main.hpp"
#include "tql/error.hpp"

namespace tql {

Runtime::Runtime(std::size_t workers) {
  // `hardware_concurrency` may report 0; taking the max with 1 keeps at least one worker thread.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_ = std::make_unique<boost::asio::thread_pool>(workers);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Safe to call more than once: the destructor's call returns here after an explicit `shutdown`.
  if (!workers_) return;
  workers_->stop();
  workers_->join();
  workers_.reset();
}

int start_runtime(int argc, char** argv) {
  std::unique_ptr<Runtime> rt;
  try {
    rt = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  // Copies the whole of `argv`, including `argv[0]`, which `try_parse` expects as the program
  // path.
  std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  std::exception_ptr failure;
  // The completion handler records either the exception or the status. The captured references
  // stay valid because `run()` returns before these locals go out of scope.
  boost::asio::co_spawn(rt->main(), run_client_main(*rt, std::move(args)), [&](std::exception_ptr ep, int code) {
    failure = ep;
    status = code;
  });
  rt->main().run();
  // The workers are stopped and joined before any error is reported.
  rt->shutdown();
  if (!failure) return status;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fputs(error_report(e).c_str(), stderr);
  } catch (...) {
    std::fputs("Error: unknown error\n", stderr);
  }
  return 1;
}

namespace {
// Atomic because `set_terminal_restore` and the terminate handler may run on different threads.
std::atomic<void (*)() noexcept> g_restore{nullptr};
std::terminate_handler g_previous = nullptr;

[[noreturn]] void on_terminate() {
  if (auto restore = g_restore.load()) restore();
  if (g_previous) g_previous();
  // Reached when there is no previous handler, or when it returns.
  std::abort();
}
}  // namespace

void install_panic_hook() {
  static std::once_flag once;
  // `call_once` matters: a second `set_terminate` would return `on_terminate` as the previous
  // handler, and it would then call itself without end.
  std::call_once(once, [] { g_previous = std::set_terminate(on_terminate); });
}

void set_terminal_restore(void (*restore)() noexcept) { g_restore.store(restore); }

}  // namespace tql
