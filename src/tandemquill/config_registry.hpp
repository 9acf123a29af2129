// The registry of configuration fields that operators can see, override at run time and
// feed from the environment; the one-field patch over the JSON form of the tree; and the
// QUIL_ environment overrides laid over the tree at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tandemquill/config.hpp"

namespace tandemquill::config_registry {

// One registered field. Every member is static data.
struct ConfigField {
  std::string_view path;         // dotted path in the JSON form, e.g. "auth.lockout.threshold"
  std::string_view section;      // first segment of `path`
  std::string_view env_var;      // overriding variable; empty when the field has none
  bool runtime_mutable;          // false: only config.toml or the environment, then a restart
  std::string_view description;  // one sentence for operators
};

// The 132 fields in their fixed order, which is the order of every listing.
extern const std::array<ConfigField, 132> FIELDS;

// Exact, case-sensitive match on the path; nullptr when not registered.
const ConfigField* find_config_field(std::string_view path) noexcept;
// Every field of the section, in table order; empty for an unknown section.
std::vector<const ConfigField*> config_fields_in_section(std::string_view section);
// Stable sort of JSON objects by their "env_var" member (byte order); a missing or
// non-string member sorts as the empty text.
void sort_by_env_var(std::vector<nlohmann::json>& objects);

// The error of the patch and of the override store.
class ConfigStoreError : public std::exception {
 public:
  enum class Kind { UnknownField, NotRuntimeMutable, TypeMismatch, Validation, Internal };

  static ConfigStoreError unknown_field(std::string path);
  static ConfigStoreError not_runtime_mutable(std::string path);
  static ConfigStoreError type_mismatch(std::string path, std::string message);
  static ConfigStoreError validation(std::string message);
  static ConfigStoreError internal(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The path for UnknownField, NotRuntimeMutable and TypeMismatch; empty otherwise.
  const std::string& path() const noexcept { return path_; }
  // The message for TypeMismatch, Validation and Internal; empty otherwise.
  const std::string& message() const noexcept { return message_; }
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  ConfigStoreError(Kind k, std::string path, std::string message, std::string display)
      : kind_(k), path_(std::move(path)), message_(std::move(message)), display_(std::move(display)) {}
  Kind kind_;
  std::string path_;
  std::string message_;
  std::string display_;
};

// Sets the registered `path` to `value` and returns the re-read tree. Neither the
// runtime-mutable flag nor validation is checked here. Throws ConfigStoreError.
config::Config apply_patch(const config::Config& cfg, std::string_view path, const nlohmann::json& value);

// Sets `path` inside an already converted JSON form (the walking rules of apply_patch,
// without the registry lookup and the re-read). Throws ConfigStoreError (TypeMismatch).
void set_json_path(nlohmann::json& tree, std::string_view path, const nlohmann::json& value);

// Copy of the value at the dotted path, or nothing when a segment is missing or a value on
// the way is not an object.
std::optional<nlohmann::json> read_config_path(const nlohmann::json& tree, std::string_view path);

// A snapshot of environment variables, in the order the process lists them. Values are
// raw bytes; the *_unicode lookups treat a value that is not UTF-8 as unset.
class Environment {
 public:
  Environment() = default;
  Environment(std::initializer_list<std::pair<std::string, std::string>> vars) : vars_(vars) {}
  static Environment from_process();

  std::optional<std::string_view> get(std::string_view name) const;
  std::optional<std::string_view> get_unicode(std::string_view name) const;
  void set(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& vars() const noexcept { return vars_; }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text) noexcept;

// "true", "1", "yes", "on" / "false", "0", "no", "off", case-insensitive, untrimmed.
std::optional<bool> parse_env_bool(std::string_view text);
// JSON value to TOML value; none where the value (or a member of it) is null.
std::optional<config::TomlValue> json_to_toml(const nlohmann::json& value);
// Levenshtein distance over Unicode scalar values.
std::size_t edit_distance(std::string_view a, std::string_view b);

// Lays the QUIL_ variables over `cfg` and returns the registry paths the environment set
// (plus users.system_users / seed.spaces when it added entries), in byte order. Never
// fails: unusable values are logged (target tandemquill::config_registry) and skipped.
std::set<std::string> apply_env_overrides(config::Config& cfg, const Environment& env);
std::set<std::string> apply_env_overrides(config::Config& cfg);

}  // namespace tandemquill::config_registry
