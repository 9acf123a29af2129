#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "process.hpp"

namespace tql::testing {
namespace {

// The last line of the banner: the server is built and about to serve.
const std::string kReady = "press Ctrl+C to stop";

class TqlProcess : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(TqlProcess, HelpVersionAndUsageErrors) {
  auto help = run_tql({"--help"}, dir_.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tql"), std::string::npos);
  EXPECT_TRUE(help.err.empty());

  auto version = run_tql({"--version"}, dir_.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tandemquill-tui 3.1.0\n");

  // Each line is refused before any work and exits 2 with output only on standard error. list
  // lacks --server because run_tql strips every QUIL_ variable.
  for (auto args : std::vector<std::vector<std::string>>{{"--nope"}, {"--log-only", "--tui"}, {"service-account"},
                                                         {"service-account", "list"}}) {
    auto r = run_tql(args, dir_.path());
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(r.out.empty());
  }
  // Nothing else ran: no directory was made for --dir.
  run_tql({"--dir", "made", "--nope"}, dir_.path());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "made"));
}

TEST_F(TqlProcess, CommandsNotBuiltYetSayHowAndExitTwo) {
  // Even with TANDEMQUILL_LOG=trace, standard error holds only the one-line notice.
  auto update = run_tql({"update", "--check"}, dir_.path(), {{"TANDEMQUILL_LOG", "trace"}});
  EXPECT_EQ(update.status, 2);
  EXPECT_EQ(update.err, "tql: the `update` command is not available yet\n");  // and nothing of the log
  auto sa = run_tql({"service-account", "list", "--server", "https://s"}, dir_.path());
  EXPECT_EQ(sa.status, 2);
  EXPECT_NE(sa.err.find("not available yet"), std::string::npos);
}

TEST_F(TqlProcess, DirIsCreatedAndBecomesTheWorkingDirectory) {
  ::umask(0);
  // With the umask cleared, the 0777 check shows the mode that --dir creation requests. The
  // existence of a/b shows that the missing parent is made too.
  auto r = run_tql({"--log-only", "--dir", "a/b", "--config", "missing.toml", "--bind", "127.0.0.1:0"}, dir_.path(), {},
                   kReady);
  ::umask(022);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);

  dir_.write("file", "x");
  // A regular file where a directory is needed makes creation fail with status 1 and a report
  // whose context names the --dir value.
  auto blocked = run_tql({"--log-only", "--dir", "file/sub"}, dir_.path());
  EXPECT_EQ(blocked.status, 1);
  EXPECT_TRUE(blocked.err.starts_with("Error: create --dir file/sub\n\nCaused by:\n    ")) << blocked.err;
}

TEST_F(TqlProcess, HeadlessLogLinesAndTheirSwitches) {
  // A UTC timestamp with microseconds, the level padded to five columns, then the target and
  // message.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( INFO| WARN) [a-z_:]+: .*)");
  auto plain = run_tql({"--log-only", "--bind", "127.0.0.1:0"}, dir_.path(), {}, kReady);
  EXPECT_EQ(plain.status, 0);
  ASSERT_FALSE(plain.err.empty());
  std::string first = plain.err.substr(0, plain.err.find('\n'));
  EXPECT_TRUE(std::regex_match(first, line)) << first;
  // run_tql sets NO_COLOR=1 by default, so no escape byte may appear.
  EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);

  // NO_COLOR empty or absent: colours on.
  for (auto v : {std::optional<std::string>(""), std::optional<std::string>()}) {
    auto coloured = run_tql({"--log-only", "--bind", "127.0.0.1:0"}, dir_.path(), {{"NO_COLOR", v}}, kReady);
    EXPECT_NE(coloured.err.find("\x1b["), std::string::npos);
  }
  // An empty filter logs nothing at all.
  auto silent = run_tql({"--log-only", "--bind", "127.0.0.1:0"}, dir_.path(), {{"TANDEMQUILL_LOG", ""}}, kReady);
  EXPECT_EQ(silent.status, 0);
  EXPECT_TRUE(silent.err.empty()) << silent.err;
  // One bad directive: the whole variable is ignored, the default applies.
  auto fallback = run_tql({"--log-only", "--bind", "127.0.0.1:0"}, dir_.path(),
                          {{"TANDEMQUILL_LOG", "tql=off,tandemquill=noisy"}}, kReady);
  EXPECT_NE(fallback.err.find(" INFO tql: "), std::string::npos);
  auto off = run_tql({"--log-only", "--bind", "127.0.0.1:0"}, dir_.path(), {{"TANDEMQUILL_LOG", "tql=off"}}, kReady);
  EXPECT_EQ(off.err.find(" tql: "), std::string::npos);
}

TEST_F(TqlProcess, MissingConfigRunsOnDefaultsAndSaysSo) {
  // No config.toml exists, so the run warns, logs file_found=false and takes its bind from
  // QUIL_SERVER_BIND.
  auto r = run_tql({"--log-only"}, dir_.path(), {{"QUIL_SERVER_BIND", "127.0.0.1:0"}}, kReady);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("WARN tandemquill::config: config: no config file found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INFO tql: configuration loaded path=\"config.toml\" file_found=false"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("bind=\"127.0.0.1:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INFO tandemquill: Tandemquill listening on 127.0.0.1:0"), std::string::npos) << r.err;

  // The path comes from --config, else QUIL_CONFIG; --bind wins over the file.
  dir_.write("other.toml", "[server]\nbind = \"127.0.0.1:0\"\n");
  auto env = run_tql({"--log-only"}, dir_.path(), {{"QUIL_CONFIG", "other.toml"}}, kReady);
  EXPECT_NE(env.err.find("file_found=true"), std::string::npos) << env.err;
  EXPECT_NE(env.err.find("bind=\"127.0.0.1:0\""), std::string::npos) << env.err;
  auto bound = run_tql({"--log-only", "--config", "other.toml", "--bind", "127.0.0.2:0"}, dir_.path(), {}, kReady);
  EXPECT_NE(bound.err.find("bind=\"127.0.0.2:0\""), std::string::npos) << bound.err;
}

TEST_F(TqlProcess, UnknownKeysAreLoggedAndIgnored) {
  // bindd is a misspelled key. It is reported with its dotted path at ERROR level, yet the file
  // still counts as found and the server starts.
  dir_.write("config.toml", "[server]\nbindd = \"127.0.0.1:9\"\n");
  auto r = run_tql({"--log-only", "--bind", "127.0.0.1:0"}, dir_.path(), {}, kReady);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ERROR tandemquill::config_lint: config: 1 key(s) in config.toml did not bind to anything"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("server.bindd"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("file_found=true"), std::string::npos) << r.err;
}

TEST_F(TqlProcess, ConfigErrorsEndTheRunWithStatusOne) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    const char* report;
  };
  // Strict mode can come from the file or from QUIL_SERVER_STRICT_CONFIG, where " Yes " also turns
  // it on. Syntax errors, wrong value types and a non-loopback bind also end the run.
  const Case cases[] = {
      {"[server]\nstrict_config = true\nbindd = 1\n", {}, {},
       "Error: invalid input: refusing to start: [server].strict_config is on and config.toml has 1 key(s) that bind "
       "to nothing:\n  "},
      {"[server]\nbindd = 1\n", {}, {{"QUIL_SERVER_STRICT_CONFIG", " Yes "}},
       "Error: invalid input: refusing to start: [server].strict_config is on"},
      {"[server\n", {}, {}, "Error: invalid input: failed to parse config file: "},
      {"[server]\nbind = 5\n", {}, {}, "Error: invalid input: failed to parse config file: "},
      {"", {"--bind", "0.0.0.0:9000"}, {},
       "Error: invalid input: refusing to start: server.bind = 0.0.0.0:9000 is non-loopback"},
  };
  for (const auto& c : cases) {
    dir_.write("config.toml", c.file);
    std::vector<std::string> args{"--log-only"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tql(args, dir_.path(), c.env);
    EXPECT_EQ(r.status, 1) << c.file << r.err;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    // Each failure happens before the configuration-loaded line is logged.
    EXPECT_EQ(r.err.find("configuration loaded"), std::string::npos) << r.err;
  }
  // A config path that exists but cannot be read is no fallback to the defaults.
  std::filesystem::create_directory(dir_.path() / "dir.toml");
  auto unreadable = run_tql({"--log-only", "--config", "dir.toml"}, dir_.path());
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.err.find("Error: invalid input: failed to read config file: "), std::string::npos)
      << unreadable.err;
}

}  // namespace
}  // namespace tql::testing
