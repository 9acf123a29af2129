/*
 * Applies a one-field change to a Config by sending it through JSON. apply_patch checks the dotted
 * path with find_config_field, serializes the config, writes the value with set_json_path and
 * parses the tree back, so the parser's own checks decide whether the value fits. Failures are
 * thrown as ConfigStoreError values built by the factories here, each with a kind, a path or
 * message, and a display string. read_config_path walks the same dotted paths without changing
 * anything and returns nullopt where a path does not resolve.
 */
#include "tandemquill/config_registry.hpp"

#include <nlohmann/json.hpp>

namespace tandemquill::config_registry {
namespace {

// Splits on every dot and keeps empty segments, so "a..b" gives "a", "", "b" and "" gives one
// empty segment; the result is never empty, which makes segments.back() below valid.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    out.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

// Each factory builds the display text before moving path or message into the result, because the
// move leaves the source empty.
ConfigStoreError ConfigStoreError::unknown_field(std::string path) {
  std::string display = "unknown field: " + path;
  return {Kind::UnknownField, std::move(path), {}, std::move(display)};
}
ConfigStoreError ConfigStoreError::not_runtime_mutable(std::string path) {
  std::string display = "field " + path + " is not runtime-mutable";
  return {Kind::NotRuntimeMutable, std::move(path), {}, std::move(display)};
}
ConfigStoreError ConfigStoreError::type_mismatch(std::string path, std::string message) {
  std::string display = "type mismatch on " + path + ": " + message;
  return {Kind::TypeMismatch, std::move(path), std::move(message), std::move(display)};
}
ConfigStoreError ConfigStoreError::validation(std::string message) {
  std::string display = "validation: " + message;
  return {Kind::Validation, {}, std::move(message), std::move(display)};
}
ConfigStoreError ConfigStoreError::internal(std::string message) {
  std::string display = "internal serialization error: " + message;
  return {Kind::Internal, {}, std::move(message), std::move(display)};
}

void set_json_path(nlohmann::json& tree, std::string_view path, const nlohmann::json& value) {
  const auto segments = split_path(path);
  nlohmann::json* current = &tree;
  // Stops one short of the last segment, and intermediate objects must already exist, so nothing
  // is created along the way and only the leaf key can be new.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string segment(segments[i]);
    if (!current->is_object())
      throw ConfigStoreError::type_mismatch(std::string(path),
                                            "path traverses a non-object at segment '" + segment + "'");
    auto it = current->find(segment);
    if (it == current->end())
      throw ConfigStoreError::type_mismatch(std::string(path), "missing intermediate segment '" + segment + "'");
    current = &*it;
  }
  const std::string leaf(segments.back());
  if (!current->is_object())
    throw ConfigStoreError::type_mismatch(std::string(path), "leaf parent is not an object at '" + leaf + "'");
  (*current)[leaf] = value;
}

config::Config apply_patch(const config::Config& cfg, std::string_view path, const nlohmann::json& value) {
  // An empty path, or one the registry does not know, is rejected before the tree is touched.
  if (path.empty() || !find_config_field(path)) throw ConfigStoreError::unknown_field(std::string(path));
  nlohmann::json tree;
  try {
    // A failure to serialize the current config is not caused by the patch, so it is reported as
    // Internal, not as a type mismatch.
    tree = cfg.to_json_value();
  } catch (const config::ConfigError& e) {
    throw ConfigStoreError::internal(e.what());
  }
  set_json_path(tree, path, value);
  try {
    // Parsing the edited tree back is what checks the new value; any ConfigError here is reported
    // against the patched path.
    return config::Config::from_json_value(tree);
  } catch (const config::ConfigError& e) {
    throw ConfigStoreError::type_mismatch(std::string(path), e.what());
  }
}

std::optional<nlohmann::json> read_config_path(const nlohmann::json& tree, std::string_view path) {
  const nlohmann::json* current = &tree;
  // Unlike set_json_path, a non-object or a missing key at any step, the leaf included, gives
  // nullopt instead of throwing; a found value is returned by copy.
  for (auto segment : split_path(path)) {
    if (!current->is_object()) return std::nullopt;
    auto it = current->find(std::string(segment));
    if (it == current->end()) return std::nullopt;
    current = &*it;
  }
  return *current;
}

}  // namespace tandemquill::config_registry
