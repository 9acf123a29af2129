// Loading config.toml: read, parse into the typed tree, lint the same text, refuse unbound
// keys in strict mode, lay the QUIL_ environment overrides over the result, and decide the
// extension list the server builder registers.
//
// Entry point for the executable:
//
//   auto loaded = config::load_config(path);   // throws ServerError (InvalidInput)
//   loaded.config       -> the final tree (validate it with config::validate before building)
//   loaded.env_paths    -> registry paths the environment set
//   loaded.extensions   -> configured extension tables, then the built-in defaults
//   loaded.file_found   -> false when no file existed at `path` (the defaults were used)
//
// A file that exists but cannot be read or parsed is an error; only a missing file falls
// back to the built-in defaults (with a WARN under tandemquill::config).
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "tandemquill/config.hpp"
#include "tandemquill/config_registry.hpp"

namespace tandemquill::config {

// One entry of the extension list, in registration order.
struct ExtensionSpec {
  enum class Origin { Configured, Default };
  std::string key;       // "webhook", "rate_limit", "meta_projection", "space_index" ...
  TomlValue::Table settings;  // the key's table under [extensions]; empty for a default
  Origin origin = Origin::Configured;
};

struct LoadedConfig {
  Config config;
  std::set<std::string> env_paths;
  std::vector<ExtensionSpec> extensions;
  std::filesystem::path path;
  bool file_found = false;
};

// The full start-up sequence (missing file: defaults plus environment).
LoadedConfig load_config(const std::filesystem::path& path, const config_registry::Environment& env);
LoadedConfig load_config(const std::filesystem::path& path);  // the process environment

// Read, parse, lint, strict refusal, environment overrides. Every failure, a missing file
// included, is a ServerError (InvalidInput): "failed to read config file: ...",
// "failed to parse config file: ..." or the strict refusal.
std::pair<Config, std::set<std::string>> load(const std::filesystem::path& path,
                                              const config_registry::Environment& env);

// Parses config.toml text into the typed tree and the generic tree the lint walks (nan and
// inf are refused anywhere). Throws ServerError (InvalidInput) "failed to parse config file: ...".
std::pair<Config, toml::table> parse_config_text(std::string_view text);

// On when the file sets server.strict_config, or QUIL_SERVER_STRICT_CONFIG (trimmed,
// case-insensitive) is 1, on, yes or true. The environment never switches it off.
bool strict_config_enabled(const Config& cfg, const config_registry::Environment& env);

// Configured extension tables (one per key under [extensions], in key order), then the
// defaults: the rate limiter unless `rate_limit` is configured or TANDEMQUILL_TEST is "1"
// (logged at INFO), the metadata projection and the space index unless their keys exist.
std::vector<ExtensionSpec> plan_extensions(const Config& cfg, const config_registry::Environment& env);

}  // namespace tandemquill::config
