/*
 * Runs one invocation of the client: parse the arguments, move into `--dir` if given, set up
 * logging for the chosen command, and for a plain run load and validate the config, build the
 * server on the runtime's worker threads and serve until shutdown. A failed parse prints the
 * captured help, version or error text and returns its status before any logging is installed. The
 * `update` and `service-account` commands install their logging and then return 2 with a notice.
 * Each failing step is rethrown with a short context, so `error_report` shows the whole chain.
 * Because `enter_dir` runs before the config is loaded, a relative `--config` path is read from
 * the new directory.
 */
#include "tql/client_main.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "tandemquill/config.hpp"
#include "tandemquill/config/load.hpp"
#include "tandemquill/config/validate.hpp"
#include "tandemquill/lib.hpp"
#include "tandemquill/log.hpp"
#include "tql/error.hpp"
#include "tql/logging.hpp"
#include "tql/runtime.hpp"

namespace tql {
namespace log = tandemquill::log;
namespace config = tandemquill::config;

// The checks run in this order, so `--log-only` wins when it is given together with `--tui`.
RunMode choose_run_mode(const Args& args, bool stdout_is_terminal) {
  if (args.log_only) return RunMode::headless;
  if (args.tui) return RunMode::console;
  return stdout_is_terminal ? RunMode::console : RunMode::headless;
}

void enter_dir(const std::filesystem::path& dir) {
  try {
    std::error_code ec;
    // The error_code overload is used, and an existing directory is not an error. The throw is
    // caught just below, so the `system_error` becomes the nested cause under "create --dir ...".
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::system_error(ec);
  } catch (const std::exception&) {
    rethrow_with_context("create --dir " + dir.string());
  }
  try {
    // `errno` is read right after the failed `chdir` and then wrapped with the "chdir to --dir"
    // context.
    if (::chdir(dir.c_str()) != 0) throw std::system_error(errno, std::generic_category());
  } catch (const std::exception&) {
    rethrow_with_context("chdir to --dir " + dir.string());
  }
}

namespace {

// Returns 2, the same status a usage error gets.
int not_available(const char* text) {
  std::fputs(text, stderr);
  return 2;
}

// Steps of a server run up to the build: configuration read, --bind applied, validated.
// A config file that exists but cannot be read, parsed or accepted ends the run.
config::LoadedConfig load_configuration(const Args& args) {
  auto loaded = config::load_config(std::filesystem::path(args.config));
  // The `--bind` override is applied before `validate`, so the override is checked as well.
  if (args.bind) loaded.config.server.bind = *args.bind;
  config::validate(loaded.config);
  std::string extensions;
  // Joins the extension keys with commas and leaves no trailing comma: keys `a` and `b` give
  // "a,b", and no extensions give an empty string.
  for (const auto& e : loaded.extensions) {
    if (!extensions.empty()) extensions += ',';
    extensions += e.key;
  }
  log::info("tql", "configuration loaded",
            {{"path", args.config}, {"file_found", loaded.file_found}, {"env_overrides", loaded.env_paths.size()},
             {"extensions", extensions}, {"bind", loaded.config.server.bind}});
  return loaded;
}

boost::asio::awaitable<int> run_headless(Runtime& runtime, const Args& args) {
  auto loaded = load_configuration(args);
  auto builder = tandemquill::ServerBuilder::from_config(std::move(loaded.config));
  // Held in an optional because the server can only be created inside the try block, yet
  // `announce_listening` and `serve_until_shutdown` need it after the block.
  std::optional<tandemquill::BuiltServer> built;
  try {
    built.emplace(co_await tandemquill::build_server(std::move(builder), runtime.workers()));
  } catch (const std::exception&) {
    rethrow_with_context("failed to build server");
  }
  // This call sits outside any try block, so a failure here propagates with no added context.
  tandemquill::announce_listening(*built);
  try {
    co_await tandemquill::serve_until_shutdown(std::move(*built));
  } catch (const std::exception&) {
    rethrow_with_context("server error");
  }
  co_return 0;
}

}  // namespace

boost::asio::awaitable<int> run_client_main(Runtime& runtime, std::vector<std::string> argv) {
  // Installed first, so that any later crash goes through the restore hook.
  install_panic_hook();
  auto parsed = Args::try_parse(argv);
  // Help, version and usage errors all take this path; stdout is flushed before the status is
  // returned.
  if (!parsed.args) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    std::fflush(stdout);
    co_return parsed.exit_code;
  }
  const Args& args = *parsed.args;
  // Runs before any logging is installed, so a failure here reaches `start_runtime`'s report
  // without any log output.
  if (args.dir) enter_dir(*args.dir);

  // Both not-available branches return 2 before any configuration is read.
  if (args.command) {
    if (std::holds_alternative<Command::Update>(args.command->value)) {
      log::install_nothing();
      co_return not_available("tql: the `update` command is not available yet\n");
    }
    if (std::holds_alternative<Command::ServiceAccount>(args.command->value)) {
      install_stderr_logging(kServiceAccountLogDefaults);
      co_return not_available("tql: the `service-account` commands are not available yet\n");
    }
  }

  // Runs with no command, or with `Run`, end up here.
  install_stderr_logging(kHeadlessLogDefaults);
  // `isatty` returns 1 only for a terminal. Console mode is only warned about, and the run
  // continues headless.
  if (choose_run_mode(args, ::isatty(STDOUT_FILENO) == 1) == RunMode::console)
    log::warn("tql", "the terminal console is not built yet; running headless");
  co_return co_await run_headless(runtime, args);
}

}  // namespace tql
