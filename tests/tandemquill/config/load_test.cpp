/*
 * Tests for the configuration loader. `load` takes a file path and an `Environment`, and returns
 * the `Config` together with the dotted paths that the environment set. It throws a `ServerError`
 * of kind `InvalidInput` when the file cannot be read, cannot be parsed, or is refused under
 * strict mode. `load_config` wraps it: it starts from the defaults only when the file is missing,
 * and it also reports whether the file was found and which extensions are active. Each test gets a
 * fresh temporary directory from the fixture. A `LogCapture` records log lines while it lives, so
 * tests can assert what was logged and what was not.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tandemquill/log_capture.hpp"
#include "tandemquill/config/load.hpp"
#include "tandemquill/server_error.hpp"

namespace tandemquill::config {
namespace {

namespace fs = std::filesystem;
using config_registry::Environment;
using testing_support::LogCapture;

class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Joining the process id with a static counter gives distinct directories to parallel test
    // processes and to successive tests in one process; `counter_` is bumped on every `SetUp`.
    dir_ = fs::temp_directory_path() / fmt::format("tq-config-load-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // `ReadFailures` sets `config.toml` to no permissions, so owner rights are restored before the
    // directory is removed; the `error_code` overloads keep cleanup from throwing when the file or
    // directory is already gone.
    fs::permissions(dir_ / "config.toml", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Binary mode writes the bytes unchanged, which the UTF-8 case relies on. The temporary stream
  // is closed at the end of the statement, so the text is on disk before the path is returned.
  // Repeated calls with the default name overwrite the same `config.toml`.
  fs::path write(std::string_view text, std::string name = "config.toml") {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // The InvalidInput message of a refused load.
  static std::string refusal(const fs::path& p, const Environment& env = {}) {
    // Returns the payload of a `ServerError` after checking its kind and that `display()` is the
    // payload prefixed with "invalid input: ". Returns "<loaded>" when `load` succeeds. Exceptions
    // of other types are not caught.
    try {
      load(p, env);
    } catch (const ServerError& e) {
      EXPECT_EQ(e.kind(), ServerError::Kind::InvalidInput);
      EXPECT_EQ(e.display(), "invalid input: " + e.payload());
      return e.payload();
    }
    return "<loaded>";
  }

  fs::path dir_;
  // Shared by every test in the fixture, so its value keeps growing across tests within one
  // process.
  static inline int counter_ = 0;
};

// Every read failure is worded as "failed to read config file: " followed by the system's reason,
// whether the file is absent, is a directory, holds bytes that are not valid UTF-8, or cannot be
// opened.
TEST_F(ConfigLoad, ReadFailures) {
  EXPECT_EQ(refusal(dir_ / "absent.toml"), "failed to read config file: No such file or directory");
  fs::create_directories(dir_ / "adir");
  EXPECT_EQ(refusal(dir_ / "adir"), "failed to read config file: Is a directory");
  EXPECT_EQ(refusal(write("[server]\nname = \"caf\xe9\"\n")),
            "failed to read config file: stream did not contain valid UTF-8");
  if (::geteuid() != 0) {  // root reads anything
    auto p = write("[server]\n");
    fs::permissions(p, fs::perms::none);
    EXPECT_EQ(refusal(p), "failed to read config file: Permission denied");
  }
}

// Value errors such as non-finite floats, out-of-range integers and unknown enumeration names
// carry the same "failed to parse" prefix and line number as syntax errors. The checks only
// require each listed part to appear somewhere in the message, not an exact text.
TEST_F(ConfigLoad, ParseFailuresNameThePlace) {
  struct Case {
    std::string toml;
    std::vector<std::string> parts;  // every one must appear in the message
  };
  const Case cases[] = {
      {"[server]\nbind = \n", {"TOML parse error at line 2, column"}},
      {"[server]\nbind = \"a\"\nbind = \"b\"\n", {"TOML parse error at line 3"}},
      {"[server]\n[server]\n", {"TOML parse error at line 2"}},
      {"[retention]\nthrottle_skip_factor = nan\n", {"line 2", "nan"}},
      {"[extensions.x]\ny = -inf\n", {"line 2", "inf"}},
      {"[server]\nmax_ws_connections_per_ip = 4294967296\n", {"line 2", "server.max_ws_connections_per_ip"}},
      {"[server]\nflush_interval_ms = -1\n", {"line 2", "server.flush_interval_ms"}},
      {"[server]\nflush_interval_ms = 99999999999999999999\n", {"line 2"}},
      {"[access]\nanonymous = \"everyone\"\n", {"access.anonymous", "everyone"}},
      {"[server]\ncors_allow_any = \"true\"\n", {"server.cors_allow_any"}},
  };
  for (const auto& c : cases) {
    const std::string message = refusal(write(c.toml));
    EXPECT_TRUE(message.starts_with("failed to parse config file: TOML parse error at line ")) << message;
    for (const auto& part : c.parts) EXPECT_NE(message.find(part), std::string::npos) << c.toml << " → " << message;
  }
}

// `bind = 5` under `[server]` has the wrong type, so parsing fails. The misspelled `[sever]`
// section is never reported in the log, because a refused parse produces no lint output.
TEST_F(ConfigLoad, ParseFailuresLogNothing) {
  LogCapture logs;
  refusal(write("[sever]\nbind = 5\n[server]\nbind = 5\n"));
  EXPECT_TRUE(logs.lines().empty());
}

// A file holding only a comment yields exactly `Config::defaults()`, no environment paths and no
// log output.
TEST_F(ConfigLoad, EmptyFileIsTheDefaults) {
  LogCapture logs;
  auto [cfg, env_paths] = load(write("# only a comment\n"), Environment());
  EXPECT_EQ(cfg, Config::defaults());
  EXPECT_TRUE(env_paths.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConfigLoad, UnboundKeysLogAndLoadWhenNotStrict) {
  LogCapture logs;
  auto [cfg, env_paths] = load(write("[server]\nbnd = \"0.0.0.0:1\"\n"), Environment());
  EXPECT_EQ(cfg.server.bind, "127.0.0.1:7777");
  auto lines = logs.matching(" ERROR tandemquill::config_lint: config: ");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("`server.bnd` is not a config key and was IGNORED — did you mean `server.bind`?"),
            std::string::npos);
}

TEST_F(ConfigLoad, StrictRefusal) {
  // The refusal names `config.toml` even though the file written below is `strict.toml`, so the
  // wording does not follow the file's name.
  const std::string one_key =
      "refusing to start: [server].strict_config is on and config.toml has 1 key(s) that bind to nothing:\n"
      "  `server.bnd` is not a config key and was IGNORED — did you mean `server.bind`?";
  const auto strict_file = write("[server]\nstrict_config = true\nbnd = 1\n", "strict.toml");
  const auto plain_file = write("[server]\nbnd = 1\n", "plain.toml");
  {
    LogCapture logs;
    EXPECT_EQ(refusal(strict_file), one_key);
    // The summary of strict mode has been logged before the refusal, without the hint.
    EXPECT_EQ(logs.matching("config: 1 key(s) in config.toml bind to nothing.").size(), 1u);
    EXPECT_TRUE(logs.matching("strict_config = true` to make this refuse").empty());
  }
  // The environment switches strict mode on, trimmed and case-insensitive, never off.
  EXPECT_EQ(refusal(plain_file, Environment({{"QUIL_SERVER_STRICT_CONFIG", " Yes "}})), one_key);
  EXPECT_EQ(refusal(plain_file, Environment({{"QUIL_SERVER_STRICT_CONFIG", "\tON\u00a0"}})), one_key);
  // A false environment value cannot turn off strict mode that the file turned on.
  EXPECT_EQ(refusal(strict_file, Environment({{"QUIL_SERVER_STRICT_CONFIG", "false"}})), one_key);
  // Each of these values leaves strict mode off, so the plain file loads with only a logged
  // finding.
  for (auto value : {"enabled", "2", "", "0", "\xff"}) {
    LogCapture logs;
    EXPECT_EQ(refusal(plain_file, Environment({{"QUIL_SERVER_STRICT_CONFIG", value}})), "<loaded>") << value;
  }
  // Two findings, in the lint's order; a removed key is refused like any other.
  EXPECT_EQ(refusal(write("spaces = 1\n[server]\nstrict_config = true\nzzzz = 1\n")),
            "refusing to start: [server].strict_config is on and config.toml has 2 key(s) that bind to nothing:\n"
            "  `server.zzzz` is not a config key and was IGNORED.\n"
            "  `spaces` is no longer a config key — removed. Top-level spaces are ordinary documents parented to the "
            "server root; seed them with `[[seed.spaces]]`.");
}

// The strict decision made while loading is also written into the returned `Config`: the file's
// `true` survives an environment "false", and an environment " yes " sets `strict_config` even for
// an empty file.
TEST_F(ConfigLoad, StrictModeIsDecidedOnceForValidationToo) {
  const auto clean = write("[server]\nstrict_config = true\n");
  auto [on, paths] = load(clean, Environment({{"QUIL_SERVER_STRICT_CONFIG", "false"}}));
  EXPECT_TRUE(on.server.strict_config);  // the environment cannot switch it off
  LogCapture logs;
  auto [env_on, p2] = load(write("", "empty.toml"), Environment({{"QUIL_SERVER_STRICT_CONFIG", " yes "}}));
  EXPECT_TRUE(env_on.server.strict_config);
}

TEST_F(ConfigLoad, EnvironmentIsAppliedLastAndNeverLinted) {
  LogCapture logs;
  auto [cfg, env_paths] =
      load(write("[server]\nbind = \"127.0.0.1:1\"\nstrict_config = true\n"),
           Environment({{"QUIL_SERVER_BIND", "127.0.0.1:2"}, {"QUIL_RPC_MAX_INFLIGHT_TOTAL", "10"}}));
  EXPECT_EQ(cfg.server.bind, "127.0.0.1:2");
  EXPECT_EQ(cfg.rpc.max_inflight_total, 10u);
  EXPECT_EQ(env_paths, (std::set<std::string>{"rpc.max_inflight_total", "server.bind"}));
  EXPECT_TRUE(logs.matching("tandemquill::config_lint").empty());
}

// Only a missing file falls back to the defaults plus the environment, with one WARN line naming
// the path. A syntax error or a directory still throws.
TEST_F(ConfigLoad, LoadConfigFallsBackOnlyForAMissingFile) {
  {
    LogCapture logs;
    auto loaded = load_config(dir_ / "none.toml", Environment({{"QUIL_SERVER_NAME", "n"}}));
    EXPECT_FALSE(loaded.file_found);
    EXPECT_EQ(loaded.config.server.name, "n");
    EXPECT_EQ(loaded.env_paths, std::set<std::string>{"server.name"});
    auto warn = logs.matching(" WARN tandemquill::config: config: no config file found; starting from the built-in "
                              "defaults");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find((dir_ / "none.toml").string()), std::string::npos);
  }
  // Present but broken: an error, never the defaults.
  EXPECT_THROW(load_config(write("[server\n"), Environment()), ServerError);
  fs::create_directories(dir_ / "adir");
  EXPECT_THROW(load_config(dir_ / "adir", Environment()), ServerError);

  // Text and path forms behave the same.
  const auto p = write("[rpc]\nmax_inflight_total = 3\n");
  LogCapture logs;
  auto by_path = load_config(p, Environment());
  // The string overload is given the same path as text and must load an equal config.
  auto by_text = load_config(p.string(), Environment());
  EXPECT_TRUE(by_path.file_found);
  EXPECT_EQ(by_path.config, by_text.config);
  EXPECT_EQ(by_path.config.rpc.max_inflight_total, 3u);
}

// Marks each extension that was added by default rather than configured with a trailing "*", so
// the expected lists below show origin as well as order.
std::vector<std::string> keys(const std::vector<ExtensionSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.key + (s.origin == ExtensionSpec::Origin::Default ? "*" : ""));
  return out;
}

// The defaults are `rate_limit`, `meta_projection` and `space_index`, in that order.
// `TANDEMQUILL_TEST` set to "1" drops the default `rate_limit`, but "true" does not. Configuring
// an extension, even as disabled or with an empty table, lists it without the star. In the last
// case only the configured keys appear, in key order.
TEST_F(ConfigLoad, ExtensionList) {
  struct Case {
    std::string toml;
    std::string test_mode;  // "-" = unset
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"", "-", {"rate_limit*", "meta_projection*", "space_index*"}},
      {"", "1", {"meta_projection*", "space_index*"}},
      {"", "true", {"rate_limit*", "meta_projection*", "space_index*"}},
      {"[extensions.rate_limit]\ndisabled = true\n", "-", {"rate_limit", "meta_projection*", "space_index*"}},
      {"[extensions.webhook]\nurl = \"https://x\"\n[extensions.space_index]\ndisabled = true\n"
       "[extensions.meta_projection]\n",
       "1",
       {"meta_projection", "space_index", "webhook"}},
  };
  for (const auto& c : cases) {
    Environment env;
    if (c.test_mode != "-") env.set("TANDEMQUILL_TEST", c.test_mode);
    LogCapture logs;
    auto loaded = load_config(write(c.toml), env);
    EXPECT_EQ(keys(loaded.extensions), c.keys) << c.toml;
    // The INFO line about default limits is expected exactly when `rate_limit` leads the list as a
    // default, and never when it was configured or dropped.
    const bool default_limiter = !c.keys.empty() && c.keys.front() == "rate_limit*";
    EXPECT_EQ(logs.matching(" INFO tandemquill: Rate limiter registered with default limits (set "
                            "`[extensions.rate_limit] disabled = true` to opt out)")
                  .size(),
              default_limiter ? 1u : 0u);
  }
  auto loaded = load_config(write("[extensions.webhook]\nurl = \"https://x\"\n"), Environment());
  ASSERT_EQ(loaded.extensions.front().key, "webhook");
  // The extension's settings carry its table values as parsed `TomlValue`s.
  EXPECT_EQ(loaded.extensions.front().settings.at("url"), TomlValue{std::string("https://x")});
}

}  // namespace
}  // namespace tandemquill::config
