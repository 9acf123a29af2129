/*
 * Builds the tql command line with CLI11 and parses it into an Args value. Help, version and usage
 * errors come back as text plus an exit code rather than being printed by the library.
 * definition() creates a Definition that owns the CLI::App tree and the strings its options write
 * into. try_parse() runs the parse, resolves `help [COMMAND]...` by walking subcommand names, then
 * copies the bound values into Args and checks the text values for UTF-8. parse() returns those
 * Args or prints the outcome and exits.
 */
#include "tql/args.hpp"
#include "tandemquill/utf8.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <CLI/CLI.hpp>


namespace tql {

// The parser and the places it writes to. Options are bound to plain strings; presence is
// read from the options' counts, so "given as empty text" and "absent" stay apart.
struct Args::Definition {
  // The options hold references to the fields below, so a Definition is created behind a
  // unique_ptr and never moved once options are bound.
  CLI::App app;
  std::string dir, config, bind;
  bool log_only = false, tui = false;
  bool check = false;
  std::vector<std::string> help_topics, sa_help_topics;

  // Each service-account subcommand gets its own CommonOpts, so the same option names bind to
  // separate strings per subcommand.
  struct CommonOpts {
    std::string server, token, private_key, private_key_file;
    CLI::Option *server_opt, *token_opt, *private_key_opt, *private_key_file_opt;
  };
  struct SubOpts {
    CLI::App* app = nullptr;
    std::string positional, public_key, env_prefix;
    bool json = false;
    CLI::Option* public_key_opt = nullptr;
    CommonOpts common;
  };

  // These option pointers are kept so that their count() can tell an option that was given from
  // one that only holds a default.
  CLI::Option *dir_opt, *config_opt, *bind_opt;
  CLI::App *run, *update, *sa, *help, *sa_help;
  SubOpts create, list, rotate, revoke;

  explicit Definition(std::string name) : app("Run an Tandemquill server with a terminal UI", std::move(name)) {}
};

namespace {

constexpr const char* kDirHelp =
    "Working directory for the server. config.toml, tandemquill.db, and uploads/ resolve relative to here. "
    "Defaults to the current directory";
constexpr const char* kConfigHelp =
    "Path to config.toml (relative to --dir). Falls back to env + defaults if missing \u2014 fresh dirs work "
    "without setup";
constexpr const char* kBindHelp = "Override the bind address (e.g. 0.0.0.0:9000)";
constexpr const char* kLogOnlyHelp =
    "Run headless: stream logs to stderr instead of the terminal UI, and print the startup banner / first-time "
    "admin invite to stdout. This is the behaviour of the plain `tandemquill` server binary. Auto-enabled when "
    "stdout is not a TTY (Docker, systemd, pipes), so the same `tql` binary works as a service without any flag";
constexpr const char* kTuiHelp =
    "Force the terminal UI even when stdout is not a TTY. Overrides the non-TTY auto-detection that would "
    "otherwise drop into --log-only";
constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// --server is required, --token excludes both key options, and --private-key excludes
// --private-key-file, so at most one credential source parses. None of them is required at this
// level.
void add_common(CLI::App* sub, Args::Definition::CommonOpts& c) {
  c.server_opt = sub->add_option("--server", c.server,
                                 "Server URL (e.g. https://demo.tandemquill.example). Required")
                     ->type_name("SERVER")
                     ->envname("QUIL_SERVER_URL")
                     ->required();
  c.token_opt = sub->add_option("--token", c.token, "Bearer JWT (Service role). Mutually exclusive with --private-key")
                    ->type_name("TOKEN")
                    ->envname("QUIL_SERVICE_TOKEN");
  c.private_key_opt = sub->add_option("--private-key", c.private_key,
                                      "Ed25519 private seed (base64url, 32 bytes) for crypto-login")
                          ->type_name("PRIVATE_KEY")
                          ->envname("QUIL_SERVICE_PRIVATE_KEY");
  c.private_key_file_opt = sub->add_option("--private-key-file", c.private_key_file,
                                           "File containing the private seed (single line, no whitespace)")
                               ->type_name("PRIVATE_KEY_FILE");
  c.token_opt->excludes(c.private_key_opt)->excludes(c.private_key_file_opt);
  c.private_key_opt->excludes(c.private_key_file_opt);
}

// The words after `help` collect into `topics`, and try_parse resolves them against the parent's
// subcommands.
CLI::App* add_help_subcommand(CLI::App* parent, std::vector<std::string>& topics) {
  auto* h = parent->add_subcommand("help", kHelpAbout);
  h->add_option("COMMAND", topics, "The subcommand whose help to print");
  return h;
}

// Given on the command line or through its environment variable.
std::optional<std::string> value_if(const CLI::Option* opt, const std::string& v) {
  // A value given as "" still counts, so it comes back present but empty; only an option with no
  // value from either source gives none.
  if (opt->count() == 0) return std::nullopt;
  return v;
}

// The text values that must be UTF-8; paths are taken as the system gives them.
struct NotUtf8 {};
// Throwing lets any argument fail deep inside an aggregate initializer; try_parse turns NotUtf8
// into one usage error.
const std::string& text(const std::string& v) {
  if (!tandemquill::utf8::valid(v)) throw NotUtf8{};
  return v;
}
std::optional<std::string> text(std::optional<std::string> v) {
  if (v) text(*v);
  return v;
}

// The server value is read unconditionally because the option is required. The key file is kept as
// a path and is not checked for UTF-8.
CommonArgs read_common(const Args::Definition::CommonOpts& c) {
  CommonArgs out;
  out.server = text(c.server);
  out.token = text(value_if(c.token_opt, c.token));
  out.private_key = text(value_if(c.private_key_opt, c.private_key));
  if (auto f = value_if(c.private_key_file_opt, c.private_key_file)) out.private_key_file = std::filesystem::path(*f);
  return out;
}

std::string usage_of(const CLI::App* app, const std::string& name) {
  CLI::Formatter f;
  // Trailing newlines are stripped so usage_error controls the spacing around the usage line.
  std::string u = f.make_usage(app, name);
  while (!u.empty() && u.back() == '\n') u.pop_back();
  return u;
}

// The full command name of a subcommand: "tql service-account create".
std::string path_of(const CLI::App* app) {
  std::string p = app->get_name();
  // Prepends each ancestor's name, e.g. rotate under service-account under root "tql" gives "tql
  // service-account rotate".
  for (const CLI::App* a = app->get_parent(); a; a = a->get_parent()) p = a->get_name() + " " + p;
  return p;
}

std::string help_of(const CLI::App* app) {
  std::string prev;
  if (const CLI::App* parent = app->get_parent()) prev = path_of(parent);
  CLI::Formatter f;
  // The formatter is given the full command path as the shown name; the root has no parent and
  // shows just its own name.
  return f.make_help(app, prev.empty() ? app->get_name() : prev + " " + app->get_name(), CLI::AppFormatMode::Normal);
}

ParseOutcome usage_error(const CLI::App* app, const std::string& message) {
  ParseOutcome o;
  // Usage errors exit with 2 and write to err in the form "error: message", a blank line, the
  // usage line, then the --help hint.
  o.exit_code = 2;
  o.err = "error: " + message + "\n\n" + usage_of(app, path_of(app)) +
          "\n\nFor more information, try '--help'.\n";
  return o;
}

// The innermost selected command: where --help was asked for or where the error arose.
const CLI::App* selected(const CLI::App* app) {
  // This follows the first parsed subcommand at each level. Because each level allows at most one,
  // this reaches the deepest command the user selected.
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

}  // namespace

std::unique_ptr<Args::Definition> Args::definition(std::string name) {
  auto d = std::make_unique<Definition>(std::move(name));
  auto& app = d->app;
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kProgramVersion),
                       "Print version");
  // The root takes zero or one subcommand, so a bare invocation parses with no subcommand
  // selected.
  app.require_subcommand(0, 1);
  // Global options are also taken after a subcommand.
  app.fallthrough();

  d->dir_opt = app.add_option("--dir", d->dir, kDirHelp)->type_name("DIR");
  // Because of the default, config always has a value even when neither the flag nor QUIL_CONFIG
  // is set.
  d->config_opt = app.add_option("--config", d->config, kConfigHelp)
                      ->type_name("CONFIG")
                      ->default_val("config.toml")
                      ->envname("QUIL_CONFIG");
  d->bind_opt = app.add_option("--bind", d->bind, kBindHelp)->type_name("BIND")->envname("QUIL_SERVER_BIND");
  auto* log_only = app.add_flag("--log-only", d->log_only, kLogOnlyHelp);
  auto* tui = app.add_flag("--tui", d->tui, kTuiHelp);
  // The exclusion is set in both directions, so either flag order is rejected.
  log_only->excludes(tui);
  tui->excludes(log_only);

  d->run = app.add_subcommand(
      "run",
      "Run the server (the default when no subcommand is given). Launches the terminal UI on an interactive TTY, "
      "or headless log streaming otherwise; force either with --tui / --log-only");
  d->update = app.add_subcommand("update", "Check for and install the latest release from GitHub");
  d->update->add_flag("--check", d->check, "Only check; don't download or replace the binary");
  d->sa = app.add_subcommand("service-account",
                             "Manage service-role users (runners / bots / demo seeders) on a remote Tandemquill "
                             "server via its REST API");
  // A bare `service-account` parses without error here; try_parse reports the missing subcommand
  // itself.
  d->sa->require_subcommand(0, 1);
  d->help = add_help_subcommand(&app, d->help_topics);

  auto* sa = d->sa;
  d->create.app = sa->add_subcommand("create", "Create a new service account. Prints a paste-ready env block");
  d->create.app->add_option("USERNAME", d->create.positional, "Username for the new account (e.g. `marketing-runner`)")
      ->required();
  d->create.public_key_opt =
      d->create.app
          ->add_option("--public-key", d->create.public_key,
                       "Pre-supplied Ed25519 public key (base64url, 32 bytes). When omitted, the server generates a "
                       "keypair and returns the private half once")
          ->type_name("PUBLIC_KEY");
  d->create.app
      ->add_option("--env-prefix", d->create.env_prefix,
                   "Prefix for the printed env block. Defaults to `NUXT_TANDEMQUILL_SERVICE` (matching the demo Nuxt "
                   "apps); pass `--env-prefix QUIL_USERS_SYSTEM` for the singular-triple shape")
      ->type_name("ENV_PREFIX")
      ->default_val(std::string(kDefaultEnvPrefix));
  d->create.app->add_flag("--json", d->create.json, "Print raw JSON instead of the env block");
  add_common(d->create.app, d->create.common);

  d->list.app = sa->add_subcommand("list", "List existing service accounts");
  d->list.app->add_flag("--json", d->list.json, "Print raw JSON instead of a table");
  add_common(d->list.app, d->list.common);

  d->rotate.app = sa->add_subcommand(
      "rotate",
      "Rotate the keypair on a service account. Prints the new private key (or pubkey only, if `--public-key` is "
      "supplied)");
  d->rotate.app->add_option("USER_ID", d->rotate.positional,
                            "User id (base64url Ed25519 pubkey of the original-created account)")
      ->required();
  d->rotate.public_key_opt = d->rotate.app->add_option("--public-key", d->rotate.public_key)->type_name("PUBLIC_KEY");
  d->rotate.app->add_option("--env-prefix", d->rotate.env_prefix)
      ->type_name("ENV_PREFIX")
      ->default_val(std::string(kDefaultEnvPrefix));
  d->rotate.app->add_flag("--json", d->rotate.json);
  add_common(d->rotate.app, d->rotate.common);

  d->revoke.app = sa->add_subcommand("revoke", "Revoke (lock) a service account and invalidate its tokens");
  d->revoke.app->add_option("USER_ID", d->revoke.positional, "User id (base64url Ed25519 pubkey)")->required();
  add_common(d->revoke.app, d->revoke.common);

  d->sa_help = add_help_subcommand(sa, d->sa_help_topics);
  return d;
}

ParseOutcome Args::try_parse(const std::vector<std::string>& argv) {
  // The program name is argv[0]'s file name, e.g. "/usr/bin/tql" gives "tql". It falls back to
  // "tql" when argv is empty or the name is empty, and it appears in help and usage text.
  std::string name = argv.empty() ? std::string("tql") : std::filesystem::path(argv[0]).filename().string();
  if (name.empty()) name = "tql";
  auto def = definition(name);
  auto& app = def->app;

  // CLI11 takes the arguments last to first.
  std::vector<std::string> rest;
  // Counting down from the last index to 1 leaves argv[0] out of the arguments.
  for (std::size_t i = argv.size(); i-- > 1;) rest.push_back(argv[i]);
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    ParseOutcome o;
    // Help for the innermost selected command goes to out, so `tql service-account create --help`
    // prints create's help.
    o.out = help_of(selected(&app));
    return o;
  } catch (const CLI::CallForAllHelp&) {
    ParseOutcome o;
    o.out = help_of(selected(&app));
    return o;
  } catch (const CLI::CallForVersion& e) {
    // The version flag is the root command's own; after a subcommand it is unknown.
    if (!app.get_subcommands().empty()) {
      // Echoes the spelling the user typed: "--version" if it appears anywhere in argv, otherwise
      // "-V".
      auto flag = std::find_if(argv.begin(), argv.end(), [](const std::string& a) { return a == "--version"; });
      return usage_error(selected(&app), "The following argument was not expected: " +
                                             std::string(flag != argv.end() ? "--version" : "-V"));
    }
    ParseOutcome o;
    // what() carries the "name version" text registered with the version flag.
    o.out = std::string(e.what()) + "\n";
    return o;
  } catch (const CLI::ParseError& e) {
    return usage_error(selected(&app), e.what());
  }

  // `help [COMMAND]...` under the root or under service-account.
  for (auto [help, topics] : {std::pair{def->help, &def->help_topics}, std::pair{def->sa_help, &def->sa_help_topics}}) {
    // Only a parsed help subcommand is handled. Its topics descend from its parent, e.g. `help
    // service-account rotate` goes root, then service-account, then rotate.
    if (!help->parsed()) continue;
    const CLI::App* target = help->get_parent();
    for (const auto& t : *topics) {
      const CLI::App* next = nullptr;
      // The unfiltered lookup lists every defined subcommand, not just parsed ones; an unknown
      // name is reported against the level where it failed.
      for (const CLI::App* s : target->get_subcommands([](const CLI::App*) { return true; }))
        if (s->get_name() == t) next = s;
      if (!next) return usage_error(target, "unrecognized subcommand '" + t + "'");
      target = next;
    }
    ParseOutcome o;
    o.out = help_of(target);
    return o;
  }

  try {
    Args a;
    // dir and bind stay unset unless given, while config is always copied through its default.
    if (def->dir_opt->count()) a.dir = std::filesystem::path(def->dir);
    a.config = text(def->config);
    a.bind = text(value_if(def->bind_opt, def->bind));
    a.log_only = def->log_only;
    a.tui = def->tui;
    // When no subcommand was parsed, a.command is not assigned here and keeps the value Args gives
    // it.
    if (def->run->parsed()) {
      a.command = Command{Command::Run{}};
    } else if (def->update->parsed()) {
      a.command = Command{Command::Update{def->check}};
    } else if (def->sa->parsed()) {
      auto& d = *def;
      std::optional<ServiceAccountCommand> sc;
      if (d.create.app->parsed()) {
        sc.emplace(ServiceAccountCommand::Create{text(d.create.positional),
                                                 text(value_if(d.create.public_key_opt, d.create.public_key)),
                                                 text(d.create.env_prefix), d.create.json, read_common(d.create.common)});
      } else if (d.list.app->parsed()) {
        sc.emplace(ServiceAccountCommand::List{d.list.json, read_common(d.list.common)});
      } else if (d.rotate.app->parsed()) {
        sc.emplace(ServiceAccountCommand::Rotate{text(d.rotate.positional),
                                                 text(value_if(d.rotate.public_key_opt, d.rotate.public_key)),
                                                 text(d.rotate.env_prefix), d.rotate.json, read_common(d.rotate.common)});
      } else if (d.revoke.app->parsed()) {
        sc.emplace(ServiceAccountCommand::Revoke{text(d.revoke.positional), read_common(d.revoke.common)});
      } else {
        // Nothing at all after `service-account`: its help, as a usage error.
        bool bare = !argv.empty() && argv.back() == "service-account";
        if (bare) {
          ParseOutcome o;
          o.exit_code = 2;
          o.err = help_of(d.sa);
          return o;
        }
        return usage_error(d.sa, "a subcommand is required but one was not provided");
      }
      a.command = Command{Command::ServiceAccount{std::move(*sc)}};
    }
    ParseOutcome o;
    o.args = std::move(a);
    return o;
  } catch (const NotUtf8&) {
    // Every non-UTF-8 argument is reported against the root command, whichever subcommand it
    // belonged to.
    return usage_error(&app, "invalid UTF-8 was detected in one or more arguments");
  }
}

Args Args::parse(int argc, char** argv) {
  // argv[0] is kept in the vector because try_parse takes the program name from it.
  std::vector<std::string> v(argv, argv + argc);
  auto o = try_parse(v);
  if (o.args) return std::move(*o.args);
  // Help and version text go to stdout and errors to stderr; the process then exits with the
  // outcome's code.
  std::fputs(o.out.c_str(), stdout);
  std::fputs(o.err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(o.exit_code);
}

}  // namespace tql
