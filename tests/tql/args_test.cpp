/*
 * Checks Args::try_parse across defaults, global options placed before or after a subcommand,
 * environment fallbacks, service-account records, usage errors, help and version output, and the
 * UTF-8 rule for text values. ParseOutcome carries either the parsed Args or the text and exit
 * code to report. The fixture saves and clears the QUIL_ variables around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tql/args.hpp"

namespace tql {
namespace {

// These are the variables Args reads as fallbacks; SetUp clears them so the host environment
// cannot leak into results.
const char* const kVars[] = {"QUIL_CONFIG", "QUIL_SERVER_BIND", "QUIL_SERVER_URL", "QUIL_SERVICE_TOKEN",
                             "QUIL_SERVICE_PRIVATE_KEY"};

class ArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
  }
  // Unsets first so variables a test set are removed, then restores only those that existed before
  // SetUp.
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // try_parse expects argv[0] first, so a binary path is prepended to each test's arguments.
  static ParseOutcome parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/tql");
    return Args::try_parse(args);
  }
  // Returns default Args on a refused line, so the test records the failure and continues instead
  // of dereferencing an empty optional.
  static Args ok(std::vector<std::string> args) {
    auto o = parse(args);
    EXPECT_TRUE(o.args.has_value()) << o.err;
    return o.args ? *o.args : Args{};
  }
  // Every usage error must exit with 2 and print the usage text. The default needle is empty,
  // which find always locates at position 0.
  static void refused(std::vector<std::string> args, std::string_view needle = "") {
    auto o = parse(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_FALSE(o.args.has_value()) << joined;
    EXPECT_EQ(o.exit_code, 2) << joined;
    EXPECT_NE(o.err.find(needle), std::string::npos) << joined << "\n" << o.err;
    EXPECT_NE(o.err.find("Usage: tql"), std::string::npos) << o.err;
  }
  std::map<std::string, std::string> saved_;
};

// Digs the chosen service-account subcommand out of two nested variants; std::get throws
// std::bad_variant_access when the command is a different one.
template <class T>
const T& sa(const Args& a) {
  return std::get<T>(std::get<Command::ServiceAccount>(a.command->value).command.value);
}

TEST_F(ArgsTest, EmptyCommandLineHasTheDefaults) {
  Args a = ok({});
  EXPECT_FALSE(a.dir);
  EXPECT_FALSE(a.bind);
  EXPECT_EQ(a.config, "config.toml");
  EXPECT_FALSE(a.log_only);
  EXPECT_FALSE(a.tui);
  EXPECT_FALSE(a.command);
}

TEST_F(ArgsTest, GlobalOptionsGoBeforeOrAfterTheSubcommand) {
  // Only the two-element lines name a subcommand, so a command is expected exactly when
  // args.size() == 2.
  for (auto args : std::vector<std::vector<std::string>>{{"run", "--tui"}, {"--tui", "run"}, {"--tui"}}) {
    Args a = ok(args);
    EXPECT_TRUE(a.tui);
    EXPECT_EQ(a.command.has_value(), args.size() == 2);
    if (a.command) {
      EXPECT_TRUE(std::holds_alternative<Command::Run>(a.command->value));
    }
  }
  Args a = ok({"service-account", "list", "--server", "https://s", "--dir", "d", "--config", "c.toml"});
  EXPECT_EQ(a.dir, std::filesystem::path("d"));
  EXPECT_EQ(a.config, "c.toml");
  EXPECT_EQ(sa<ServiceAccountCommand::List>(a).common.server, "https://s");
  // --log-only and --bind are global options, yet they are accepted after update's own --check.
  Args u = ok({"update", "--check", "--log-only", "--bind", "0.0.0.0:9000"});
  EXPECT_TRUE(std::get<Command::Update>(u.command->value).check);
  EXPECT_TRUE(u.log_only);
  EXPECT_EQ(u.bind, "0.0.0.0:9000");
  EXPECT_FALSE(std::get<Command::Update>(ok({"update"}).command->value).check);
}

// Each environment variable only fills an option the command line left unset; an explicit flag
// overrides it.
TEST_F(ArgsTest, EnvironmentFillsWhatTheCommandLineLeaves) {
  ::setenv("QUIL_CONFIG", "from-env.toml", 1);
  ::setenv("QUIL_SERVER_BIND", "127.0.0.1:1", 1);
  EXPECT_EQ(ok({}).config, "from-env.toml");
  EXPECT_EQ(ok({}).bind, "127.0.0.1:1");
  EXPECT_EQ(ok({"--config", "cli.toml"}).config, "cli.toml");
  EXPECT_EQ(ok({"--bind", "[::1]:2"}).bind, "[::1]:2");

  // Service-account commands need a server URL, so a line with neither --server nor
  // QUIL_SERVER_URL is refused.
  refused({"service-account", "list"}, "--server");
  ::setenv("QUIL_SERVER_URL", "https://env", 1);
  ::setenv("QUIL_SERVICE_TOKEN", "tok", 1);
  Args a = ok({"service-account", "list"});
  EXPECT_EQ(sa<ServiceAccountCommand::List>(a).common.server, "https://env");
  EXPECT_EQ(sa<ServiceAccountCommand::List>(a).common.token, "tok");
}

// Unset options fall back to defaults: no public key, the NUXT_TANDEMQUILL_SERVICE prefix, plain
// output and no credential.
TEST_F(ArgsTest, ServiceAccountSubcommandsFillTheirRecords) {
  Args c = ok({"service-account", "create", "marketing-runner", "--server", "https://s"});
  const auto& create = sa<ServiceAccountCommand::Create>(c);
  EXPECT_EQ(create.username, "marketing-runner");
  EXPECT_FALSE(create.public_key);
  EXPECT_EQ(create.env_prefix, "NUXT_TANDEMQUILL_SERVICE");
  EXPECT_FALSE(create.json);
  EXPECT_FALSE(create.common.token);
  EXPECT_FALSE(create.common.private_key);
  EXPECT_FALSE(create.common.private_key_file);

  Args r = ok({"service-account", "rotate", "uid", "--public-key", "pk", "--env-prefix", "QUIL_USERS_SYSTEM",
               "--json", "--server", "https://s", "--private-key-file", "seed.txt"});
  const auto& rotate = sa<ServiceAccountCommand::Rotate>(r);
  EXPECT_EQ(rotate.user_id, "uid");
  EXPECT_EQ(rotate.public_key, "pk");
  EXPECT_EQ(rotate.env_prefix, "QUIL_USERS_SYSTEM");
  EXPECT_TRUE(rotate.json);
  EXPECT_EQ(rotate.common.private_key_file, std::filesystem::path("seed.txt"));

  Args v = ok({"service-account", "revoke", "uid", "--server", "s", "--private-key", "seed"});
  EXPECT_EQ(sa<ServiceAccountCommand::Revoke>(v).user_id, "uid");
  EXPECT_EQ(sa<ServiceAccountCommand::Revoke>(v).common.private_key, "seed");
  EXPECT_TRUE(sa<ServiceAccountCommand::List>(ok({"service-account", "list", "--json", "--server", "s"})).json);
}

TEST_F(ArgsTest, RefusedCommandLines) {
  refused({"--bogus"}, "--bogus");
  refused({"--log-only", "--tui"}, "excludes");
  // --check is update's option, so it is refused before the subcommand.
  refused({"--check", "update"}, "--check");
  refused({"service-account", "--server", "s"}, "--server");
  refused({"service-account", "create", "--server", "s"}, "USERNAME");
  refused({"service-account", "rotate", "--server", "s"}, "USER_ID");
  // The three credential options exclude each other, and each pair is refused.
  refused({"service-account", "revoke", "u", "--server", "s", "--token", "t", "--private-key", "k"}, "excludes");
  refused({"service-account", "revoke", "u", "--server", "s", "--token", "t", "--private-key-file", "f"}, "excludes");
  refused({"service-account", "revoke", "u", "--server", "s", "--private-key", "k", "--private-key-file", "f"},
          "excludes");
  refused({"service-account", "--dir", "x"}, "a subcommand is required but one was not provided");
  refused({"nope"}, "nope");
  refused({"run", "extra"}, "extra");
  refused({"--dir"}, "--dir");
  // help takes a subcommand name, and an unknown one is reported as unrecognized.
  refused({"help", "nope"}, "unrecognized subcommand 'nope'");
  EXPECT_TRUE(ok({"--log-only"}).log_only);
}

// A bare service-account prints its subcommand list to standard error with status 2, leaving
// standard output empty.
TEST_F(ArgsTest, BareServiceAccountShowsItsHelpAsAUsageError) {
  auto o = parse({"service-account"});
  EXPECT_FALSE(o.args);
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_TRUE(o.out.empty());
  EXPECT_NE(o.err.find("create"), std::string::npos);
  EXPECT_NE(o.err.find("revoke"), std::string::npos);
}

// Help and version are not usage errors: the text goes to standard output, the status is 0 and no
// Args are produced.
TEST_F(ArgsTest, HelpAndVersionGoToStandardOutputWithStatusZero) {
  auto v = parse({"-V"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "tandemquill-tui 3.1.0\n");
  EXPECT_FALSE(v.args);

  auto h = parse({"--help"});
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_TRUE(h.err.empty());
  for (const char* s : {"Usage: tql", "--dir", "DIR", "--config", "CONFIG", "config.toml", "QUIL_CONFIG", "--bind",
                        "QUIL_SERVER_BIND", "--log-only", "--tui", "run", "update", "service-account"})
    EXPECT_NE(h.out.find(s), std::string::npos) << s;

  // Each of the three spellings of subcommand help prints create's help.
  for (auto args : std::vector<std::vector<std::string>>{{"service-account", "create", "--help"},
                                                         {"help", "service-account", "create"},
                                                         {"service-account", "help", "create"}}) {
    auto c = parse(args);
    EXPECT_EQ(c.exit_code, 0);
    EXPECT_FALSE(c.args);
    for (const char* s : {"service-account create", "USERNAME", "--public-key", "--env-prefix",
                          "NUXT_TANDEMQUILL_SERVICE", "--server", "QUIL_SERVER_URL", "--token", "--private-key-file"})
      EXPECT_NE(c.out.find(s), std::string::npos) << s << "\n" << c.out;
  }
  EXPECT_NE(parse({"update", "-h"}).out.find("--check"), std::string::npos);
  EXPECT_NE(parse({"help"}).out.find("service-account"), std::string::npos);
  // -V belongs to the root command only.
  EXPECT_EQ(parse({"update", "-V"}).exit_code, 2);
}

// Text options must be UTF-8 while paths are kept byte for byte. The lone 0xE9 byte is therefore
// refused in --config, --bind and the username, and also in QUIL_CONFIG, but it is kept in --dir
// and --private-key-file.
TEST_F(ArgsTest, TextValuesMustBeUtf8ButPathsNeedNot) {
  const std::string bad = "caf\xe9";
  refused({"--config", bad}, "UTF-8");
  refused({"--bind", bad}, "UTF-8");
  refused({"service-account", "create", bad, "--server", "s"}, "UTF-8");
  EXPECT_EQ(ok({"--dir", bad}).dir, std::filesystem::path(bad));
  Args a = ok({"service-account", "list", "--server", "s", "--private-key-file", bad});
  EXPECT_EQ(sa<ServiceAccountCommand::List>(a).common.private_key_file, std::filesystem::path(bad));
  ::setenv("QUIL_CONFIG", bad.c_str(), 1);
  refused({}, "UTF-8");
}

}  // namespace
}  // namespace tql
