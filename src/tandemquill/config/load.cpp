/*
 * Turns a path and an environment into a final Config. The file is read whole and checked as
 * UTF-8, then parsed into both a typed tree and a generic toml::table. The generic table is
 * linted, strict mode refuses unbound keys, and environment overrides are applied last. load
 * treats a missing file as an error, while load_config falls back to a default Config, runs the
 * same finish step without a lint, and then derives the extension list. Parse failures are
 * rethrown as ServerError invalid_input with a fixed prefix, so callers see a single exception
 * type.
 */
#include "tandemquill/config/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <toml++/toml.h>

#include "tandemquill/config/detail.hpp"
#include "tandemquill/config_lint.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/server_error.hpp"
#include "tandemquill/utf8.hpp"

namespace tandemquill::config {
namespace {

constexpr std::string_view kTarget = "tandemquill::config";

struct ReadResult {
  std::string text;
  int error = 0;  // errno of the failed step; 0 on success
};

// Raw POSIX calls keep the errno of the exact step that failed: open, a directory found by fstat,
// or read; after a read error, text holds whatever was read before it.
ReadResult read_whole_file(const std::filesystem::path& path) {
  ReadResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  struct stat st {};
  // A directory can be opened read-only, so it is caught here and reported as EISDIR; if fstat
  // itself fails, st stays zeroed and the read loop decides the outcome.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    r.error = EISDIR;
    return r;
  }
  // The size is only a reservation hint; the loop reads until EOF regardless, so a file that
  // reports size 0 is still read in full.
  if (st.st_size > 0) r.text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      r.error = errno;
      break;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

[[noreturn]] void read_failure(std::string_view reason) {
  throw ServerError::invalid_input(fmt::format("failed to read config file: {}", reason));
}

// The file's text, or nothing when no file exists at the path.
std::optional<std::string> read_config_text(const std::filesystem::path& path) {
  ReadResult r = read_whole_file(path);
  // ENOENT is the only error treated as a missing file; any other errno, such as EACCES, goes to
  // read_failure with its strerror text.
  if (r.error == ENOENT) return std::nullopt;
  if (r.error) read_failure(std::strerror(r.error));
  if (!utf8::valid(r.text)) read_failure("stream did not contain valid UTF-8");
  return std::move(r.text);
}

// The value is trimmed first and then only ASCII letters are lower-cased, so " On " and "TRUE"
// count as on, while "2" or "enabled" do not.
bool truthy_switch(std::string_view raw) {
  std::string t(config_registry::trim_unicode(raw));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

// Lint, strict refusal and environment overrides over a parsed file.
std::pair<Config, std::set<std::string>> finish_load(Config cfg, const toml::table* generic,
                                                     const config_registry::Environment& env) {
  // This is decided from the file value and QUIL_SERVER_STRICT_CONFIG before any overrides run, so
  // an override of server.strict_config applied below cannot change the answer.
  const bool strict = strict_config_enabled(cfg, env);
  // generic is null when no file was found, and there is then nothing to lint.
  if (generic) {
    auto findings = config_lint::lint_config_keys(*generic);
    // Findings are reported even outside strict mode; only strict mode turns a non-empty list into
    // a refusal.
    config_lint::report_lint_findings(findings, strict);
    if (strict && !findings.empty())
      throw ServerError::invalid_input(
          fmt::format("refusing to start: [server].strict_config is on and config.toml has {} key(s) that bind to "
                      "nothing:\n  {}",
                      findings.size(), config_lint::join_lint_messages(findings)));
  }
  // The file's own setting is kept from before the overrides, to tell whether strict mode came
  // only from the environment.
  const bool file_strict = cfg.server.strict_config;
  auto env_paths = config_registry::apply_env_overrides(cfg, env);
  // Strict mode is decided once, here: validation must see the same answer, so the
  // environment can switch it on but never off.
  cfg.server.strict_config = strict;
  // When strict mode came only from QUIL_SERVER_STRICT_CONFIG, its path is added to the
  // environment-set paths next to the real overrides.
  if (strict && !file_strict) env_paths.emplace("server.strict_config");
  return {std::move(cfg), std::move(env_paths)};
}

}  // namespace

std::pair<Config, toml::table> parse_config_text(std::string_view text) {
  try {
    // The generic table is returned as well, so the lint in finish_load walks the same parsed
    // document that the typed reader read.
    toml::table generic = parse_toml_text(text);
    Config cfg = read_config_toml(generic);
    return {std::move(cfg), std::move(generic)};
  } catch (const ConfigError& e) {
    // The ConfigError text, such as the TOML position messages, is kept whole and only prefixed.
    throw ServerError::invalid_input(fmt::format("failed to parse config file: {}", e.what()));
  }
}

bool strict_config_enabled(const Config& cfg, const config_registry::Environment& env) {
  // If the file sets it to true, that wins at once; the environment is read only when the file
  // left it off.
  if (cfg.server.strict_config) return true;
  auto raw = env.get_unicode("QUIL_SERVER_STRICT_CONFIG");
  return raw && truthy_switch(*raw);
}

std::pair<Config, std::set<std::string>> load(const std::filesystem::path& path,
                                              const config_registry::Environment& env) {
  const auto text = read_config_text(path);
  // Unlike load_config, this path treats a missing file as an error, reported with the strerror
  // text for ENOENT.
  if (!text) read_failure(std::strerror(ENOENT));
  auto [cfg, generic] = parse_config_text(*text);
  return finish_load(std::move(cfg), &generic, env);
}

LoadedConfig load_config(const std::filesystem::path& path, const config_registry::Environment& env) {
  LoadedConfig out;
  out.path = path;
  const auto text = read_config_text(path);
  std::pair<Config, std::set<std::string>> loaded;
  if (!text) {
    log::warn(kTarget, "config: no config file found; starting from the built-in defaults",
              {{"path", path.string()}});
    // With no file, the defaults still pass through finish_load, so environment overrides and
    // strict mode apply; file_found stays false.
    loaded = finish_load(Config{}, nullptr, env);
  } else {
    auto [cfg, generic] = parse_config_text(*text);
    loaded = finish_load(std::move(cfg), &generic, env);
    out.file_found = true;
  }
  out.config = std::move(loaded.first);
  out.env_paths = std::move(loaded.second);
  // The extension plan is built from the final tree, after the environment overrides.
  out.extensions = plan_extensions(out.config, env);
  return out;
}

LoadedConfig load_config(const std::filesystem::path& path) {
  return load_config(path, config_registry::Environment::from_process());
}

std::vector<ExtensionSpec> plan_extensions(const Config& cfg, const config_registry::Environment& env) {
  std::vector<ExtensionSpec> out;
  // The map has no order of its own; key order keeps runs reproducible.
  std::vector<const std::pair<const std::string, TomlValue>*> entries;
  // Pointers to the map entries avoid copying the TomlValues and stay valid while cfg is alive.
  for (const auto& entry : cfg.extensions) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    ExtensionSpec spec{entry->first, {}, ExtensionSpec::Origin::Configured};
    // Only a table value becomes settings; any other value under the key still yields a Configured
    // entry, with empty settings.
    if (const auto* table = std::get_if<TomlValue::Table>(&entry->second.v)) spec.settings = *table;
    out.push_back(std::move(spec));
  }
  auto configured = [&](const char* key) { return cfg.extensions.contains(key); };
  const auto test_mode = env.get_unicode("TANDEMQUILL_TEST");
  // Only the exact text "1" in TANDEMQUILL_TEST suppresses the default rate limiter; a value such
  // as "true" does not.
  if (!configured("rate_limit") && !(test_mode && *test_mode == "1")) {
    out.push_back({"rate_limit", {}, ExtensionSpec::Origin::Default});
    log::info("tandemquill",
              "Rate limiter registered with default limits (set `[extensions.rate_limit] disabled = true` to opt out)");
  }
  // Defaults are appended after every configured entry, so configured extensions always register
  // first.
  if (!configured("meta_projection")) out.push_back({"meta_projection", {}, ExtensionSpec::Origin::Default});
  if (!configured("space_index")) out.push_back({"space_index", {}, ExtensionSpec::Origin::Default});
  return out;
}

}  // namespace tandemquill::config
