// The client's async main: what one run of `tql` does.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tql/args.hpp"

namespace tql {

class Runtime;

enum class RunMode { headless, console };

// `--log-only` means headless, `--tui` the console; with neither, the console only when
// standard output is a terminal.
RunMode choose_run_mode(const Args& args, bool stdout_is_terminal);

// Creates `dir` (and its parents, mode 0777 before the umask) and makes it the working
// directory. Failures carry "create --dir {}" or "chdir to --dir {}".
void enter_dir(const std::filesystem::path& dir);

// The whole run; yields the exit status. Failures are thrown with their context.
boost::asio::awaitable<int> run_client_main(Runtime& runtime, std::vector<std::string> argv);

}  // namespace tql
