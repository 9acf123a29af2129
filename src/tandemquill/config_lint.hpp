// Configuration lint: keys of config.toml that bind to nothing (misspelt, removed or moved),
// and the configuration advisories: settings that work against each other.
// Every line is logged under the target tandemquill::config_lint.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "tandemquill/config.hpp"

namespace tandemquill::config_lint {

enum class LintKind { UnboundKey, RemovedKey };

struct LintFinding {
  std::string path;  // dotted; array elements as "seed.spaces[1].lable"
  LintKind kind = LintKind::UnboundKey;
  std::optional<std::string> suggestion;  // UnboundKey only: nearest declared key, dotted
  std::string note;                       // RemovedKey only: where the setting went

  std::string message() const;
  bool operator==(const LintFinding&) const = default;
};

struct RemovedConfigKey {
  std::string_view path;
  std::string_view note;
};
extern const std::array<RemovedConfigKey, 8> REMOVED_CONFIG_KEYS;

// Walks the file's generic tree against the keys that the configuration tree declares
// (taken from the JSON form of the default configuration). Logs nothing.
std::vector<LintFinding> lint_config_keys(const toml::table& file);
// The same against an explicit JSON form of the declared keys.
std::vector<LintFinding> lint_config_keys(const toml::table& file, const nlohmann::json& declared);

// Summary, one line per finding and (not strict) the strict-mode hint, all at ERROR.
void report_lint_findings(const std::vector<LintFinding>& findings, bool strict);
// Messages joined by "\n  ".
std::string join_lint_messages(const std::vector<LintFinding>& findings);

// Nearest candidate within max(2, chars/3) edits, earliest on ties; prefixed with
// "parent." when a parent is given.
std::optional<std::string> suggest_config_key(std::string_view key, const std::vector<std::string>& candidates,
                                              std::optional<std::string_view> parent);

enum class AdvisoryLevel { Warn = 0, Error = 1 };

struct ConfigAdvisory {
  std::string code;  // stable, e.g. "public-space-unreachable"
  AdvisoryLevel level = AdvisoryLevel::Warn;
  std::string message;
  std::string fix;

  // "[code] message — FIX: fix"
  std::string render() const;
};

// The advisories that hold for `cfg`, in their fixed order.
std::vector<ConfigAdvisory> config_advisories(const config::Config& cfg);
// One line per advisory: Error at ERROR, Warn at WARN, "config: " + rendered form.
void log_config_advisories(const std::vector<ConfigAdvisory>& advisories);
std::vector<std::string> render_advisories(const std::vector<ConfigAdvisory>& advisories);

// Loopback test used by validation and the advisories: a plain prefix comparison.
bool is_loopback_bind(std::string_view bind) noexcept;

}  // namespace tandemquill::config_lint
