// The command line of `tql`.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace tql {

inline constexpr std::string_view kProgramName = "tandemquill-tui";
inline constexpr std::string_view kProgramVersion = "3.1.0";
inline constexpr std::string_view kDefaultEnvPrefix = "NUXT_TANDEMQUILL_SERVICE";

// Connection and authentication of the service-account commands.
struct CommonArgs {
  std::string server;
  std::optional<std::string> token;
  std::optional<std::string> private_key;
  std::optional<std::filesystem::path> private_key_file;
};

struct ServiceAccountCommand {
  struct Create {
    std::string username;
    std::optional<std::string> public_key;
    std::string env_prefix;
    bool json = false;
    CommonArgs common;
  };
  struct List {
    bool json = false;
    CommonArgs common;
  };
  struct Rotate {
    std::string user_id;
    std::optional<std::string> public_key;
    std::string env_prefix;
    bool json = false;
    CommonArgs common;
  };
  struct Revoke {
    std::string user_id;
    CommonArgs common;
  };
  std::variant<Create, List, Rotate, Revoke> value;
};

struct Command {
  struct Run {};
  struct Update {
    bool check = false;
  };
  struct ServiceAccount {
    ServiceAccountCommand command;
  };
  std::variant<Run, Update, ServiceAccount> value;
};

// What a parse attempt came to: the record, or the text and status the process ends with.
struct ParseOutcome;

struct Args {
  std::optional<std::filesystem::path> dir;
  std::string config = "config.toml";
  std::optional<std::string> bind;
  bool log_only = false;
  bool tui = false;
  std::optional<Command> command;

  // The parser definition of the whole command line. `name` is what usage lines call
  // the program.
  struct Definition;
  static std::unique_ptr<Definition> definition(std::string name = "tql");

  // Parses the process's arguments; on a usage error, help or version it prints and ends
  // the process (status 2, or 0 for help and version).
  static Args parse(int argc, char** argv);
  // The same without printing or exiting. argv[0] is the program path. Environment
  // variables are read from the process environment.
  static ParseOutcome try_parse(const std::vector<std::string>& argv);
};

struct ParseOutcome {
  std::optional<Args> args;
  int exit_code = 0;
  std::string out;  // for standard output (help, version)
  std::string err;  // for standard error (usage errors)
};

}  // namespace tql
