/*
 * Lays QUIL_ environment variables over a Config, starting from an Environment snapshot. First,
 * each registry field whose variable is set is converted to the JSON kind of that field's default
 * and applied through apply_patch, one field at a time. Next, system users and seed spaces are
 * appended from single-entry variables and from JSON lists, then QUIL_EXT_ variables fill the
 * extension tables. Last, unrecognised QUIL_ names are warned about, with the nearest known name.
 * Values that cannot be used are logged and skipped, never thrown. The same file also provides the
 * UTF-8 helpers used by lint and validation: scalar decoding, Unicode trimming, boolean parsing,
 * JSON-to-TOML conversion and edit distance.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tandemquill/config/detail.hpp"
#include "tandemquill/config_registry.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/utf8.hpp"

// The POSIX process environment: a null-terminated list of "NAME=value" strings.
extern char** environ;

namespace tandemquill::config_registry {
namespace {

using config::TomlValue;

constexpr std::string_view kTarget = "tandemquill::config_registry";

// Decodes one UTF-8 scalar value at `i` (text already validated); advances `i`.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte fixes the length. For example, with bytes C3 A9 the length is 2, the mask
  // 0xFF>>3 keeps 0x03, and (0x03<<6)|0x29 gives U+00E9.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0xFF >> (len + 1));
  // The bound on i+k stops the loop at the end of the text.
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out.push_back(decode_at(s, i));
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string ascii_lower(std::string_view s) {
  // Only ASCII A–Z are changed; every other byte is left as is, so UTF-8 text passes through
  // unchanged.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Optional sign, then decimal digits only.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  // The sign is removed first because from_chars rejects a leading '+'. Examples: "+42" gives 42,
  // "-7" gives -7, "1e3" is refused, and "9223372036854775808" overflows and gives nothing.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits = s.substr(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::string text = neg ? "-" + std::string(digits) : std::string(digits);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Accepts values up to 2^64−1; a minus sign is never accepted.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_finite_f64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // After one '+' has been stripped, a second one (as in "++1") is refused.
  if (s.empty() || s[0] == '+') return std::nullopt;
  // Decimal notation only: digits, one point, an exponent.
  if (!std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      }))
    return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The character check already rules out "inf", "nan" and hex. "1e400" is out of range, and
  // from_chars returns an error for it.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The environment text converted to the JSON kind of the field's default value.
std::optional<nlohmann::json> coerce(const nlohmann::json& kind, std::string_view raw) {
  // The kind is the field's default JSON value. A null default, such as an unset optional, takes
  // the text as a plain string.
  switch (kind.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::string:
      return nlohmann::json(std::string(raw));
    case nlohmann::json::value_t::boolean:
      if (auto b = parse_env_bool(raw)) return nlohmann::json(*b);
      return std::nullopt;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers are tried first, then unsigned, then float: "42" gives unsigned 42, "-3" gives
      // signed −3, and "1.5" gives 1.5. The field's numeric type is not matched here; apply_patch
      // decides, and its errors are logged by the caller.
      if (auto i = parse_i64(raw)) {
        if (*i >= 0) return nlohmann::json(static_cast<std::uint64_t>(*i));
        return nlohmann::json(*i);
      }
      if (auto u = parse_u64(raw)) return nlohmann::json(*u);
      if (auto f = parse_finite_f64(raw)) return nlohmann::json(*f);
      return std::nullopt;
    case nlohmann::json::value_t::array: {
      // Comma-separated, trimmed, with empty pieces dropped: "a, b,,c" gives ["a","b","c"] and ""
      // gives []. Elements are always strings.
      nlohmann::json list = nlohmann::json::array();
      std::size_t start = 0;
      for (;;) {
        std::size_t comma = raw.find(',', start);
        auto piece = trim_unicode(raw.substr(start, comma == std::string_view::npos ? raw.npos : comma - start));
        if (!piece.empty()) list.push_back(std::string(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return list;
    }
    // Objects and any other kinds have no environment form.
    default:
      return std::nullopt;
  }
}

// Registry fields, one at a time through the patch.
void apply_registry_fields(config::Config& cfg, const Environment& env, std::set<std::string>& set_paths) {
  // The defaults are built once, and only after some registry variable is actually set.
  std::optional<nlohmann::json> defaults;
  for (const auto& field : FIELDS) {
    if (field.env_var.empty()) continue;
    auto raw = env.get_unicode(field.env_var);
    if (!raw) continue;
    if (!defaults) {
      try {
        defaults = config::Config{}.to_json_value();
      } catch (const config::ConfigError&) {
        defaults = nlohmann::json::object();
      }
    }
    std::optional<nlohmann::json> value;
    // A path missing from the defaults leaves value empty, which leads to the warning below.
    if (auto kind = read_config_path(*defaults, field.path)) value = coerce(*kind, *raw);
    if (!value) {
      log::warn(kTarget, "config: failed to coerce env value, leaving prior",
                {{"env", field.env_var}, {"path", field.path}, {"raw", *raw}});
      continue;
    }
    try {
      // Each success replaces the whole cfg, so fields are applied in FIELDS order, each on top of
      // the previous result.
      cfg = apply_patch(cfg, field.path, *value);
      // Recorded only after the patch succeeds.
      set_paths.emplace(field.path);
    } catch (const ConfigStoreError& e) {
      log::warn(kTarget, "config: env override rejected by schema, leaving prior",
                {{"env", field.env_var}, {"path", field.path}, {"raw", *raw}, {"error", e.display()}});
    }
  }
}

bool has_user(const config::Config& cfg, std::string_view username) {
  return std::any_of(cfg.users.system_users.begin(), cfg.users.system_users.end(),
                     [&](const auto& u) { return u.username == username; });
}

bool has_space(const config::Config& cfg, std::string_view id) {
  return std::any_of(cfg.seed.spaces.begin(), cfg.seed.spaces.end(), [&](const auto& s) { return s.id == id; });
}

std::optional<std::string> optional_text(const Environment& env, std::string_view name) {
  if (auto v = env.get_unicode(name)) return std::string(*v);
  return std::nullopt;
}

bool apply_system_users(config::Config& cfg, const Environment& env) {
  bool added = false;
  // The single-user form needs both variables. A username already present, for example from
  // config.toml, is kept, and nothing is replaced.
  auto username = env.get_unicode("QUIL_USERS_SYSTEM_USERNAME");
  auto password = env.get_unicode("QUIL_USERS_SYSTEM_PASSWORD");
  if (username && password && !has_user(cfg, *username)) {
    cfg.users.system_users.push_back(
        {std::string(*username), std::string(*password), optional_text(env, "QUIL_USERS_SYSTEM_PUBLIC_KEY")});
    added = true;
  }
  // The JSON list is read after the single form, so a list entry with the same username as that
  // user is skipped.
  if (auto json = env.get_unicode("QUIL_USERS_SYSTEM_USERS")) {
    auto text = trim_unicode(*json);
    if (!text.empty()) {
      std::vector<config::SystemUserConfig> users;
      bool ok = true;
      try {
        users = config::parse_system_users_json(text);
      } catch (const config::ConfigError& e) {
        // A parse failure drops the whole list; individual entries are also skipped below when
        // their username or password is empty.
        ok = false;
        log::warn(kTarget, "QUIL_USERS_SYSTEM_USERS: failed to parse JSON array; ignoring", {{"error", e.what()}});
      }
      if (ok) {
        for (auto& u : users) {
          if (u.username.empty() || u.password.empty()) {
            log::warn(kTarget, "QUIL_USERS_SYSTEM_USERS: skipping entry with empty username or password");
            continue;
          }
          if (has_user(cfg, u.username)) continue;
          cfg.users.system_users.push_back(std::move(u));
          added = true;
        }
      }
    }
  }
  return added;
}

bool apply_seed_spaces(config::Config& cfg, const Environment& env) {
  bool added = false;
  auto id = env.get_unicode("QUIL_SEED_SPACE_ID");
  auto label = env.get_unicode("QUIL_SEED_SPACE_LABEL");
  // The id must be non-blank, but the label only needs to be set and may be empty; public access
  // and icon are optional.
  if (id && label && !trim_unicode(*id).empty() && !has_space(cfg, *id)) {
    cfg.seed.spaces.push_back({std::string(*id), std::string(*label), optional_text(env, "QUIL_SEED_SPACE_PUBLIC_ACCESS"),
                               optional_text(env, "QUIL_SEED_SPACE_ICON")});
    added = true;
  }
  if (auto json = env.get_unicode("QUIL_SEED_SPACES")) {
    auto text = trim_unicode(*json);
    if (!text.empty()) {
      std::vector<config::SeedSpace> spaces;
      bool ok = true;
      try {
        spaces = config::parse_seed_spaces_json(text);
      } catch (const config::ConfigError& e) {
        ok = false;
        // Logged at ERROR, whereas the system-user list logs its parse failure as a warning.
        log::error(kTarget,
                   "QUIL_SEED_SPACES: failed to parse JSON array; NO spaces will be seeded from the environment. "
                   "Expected e.g. [{\"id\":\"00000000-1111-4000-8000-000000000001\",\"label\":\"Home\"}]",
                   {{"error", e.what()}});
      }
      if (ok) {
        for (auto& s : spaces) {
          // JSON entries need both a non-blank id and a non-blank label, which is stricter than
          // the single-variable form.
          if (trim_unicode(s.id).empty() || trim_unicode(s.label).empty()) {
            log::error(kTarget, "QUIL_SEED_SPACES: skipping entry with empty id or label");
            continue;
          }
          if (has_space(cfg, s.id)) continue;
          cfg.seed.spaces.push_back(std::move(s));
          added = true;
        }
      }
    }
  }
  return added;
}

// QUIL_EXT_<EXTENSION>_<KEY>: one key of one extension table.
void apply_extension_vars(config::Config& cfg, const Environment& env) {
  static constexpr std::string_view kPrefix = "QUIL_EXT_";
  static constexpr std::string_view kMultiWord[] = {"RATE_LIMIT", "SCHEMA_VALIDATION", "SENSE_HAT", "TEST_SUITE"};
  for (const auto& [name, value] : env.vars()) {
    // Names that are exactly the prefix, and variables with empty values, are skipped.
    if (name.size() <= kPrefix.size() || !std::string_view(name).starts_with(kPrefix) || value.empty()) continue;
    if (!utf8::valid(name) || !utf8::valid(value)) continue;
    std::string_view rest = std::string_view(name).substr(kPrefix.size());
    std::string_view extension, key;
    bool split = false;
    // Names starting with one of the known multi-word extensions split after that word:
    // QUIL_EXT_RATE_LIMIT_MAX=5 gives extension "rate_limit" and key "max". Other names split at
    // the first underscore, so QUIL_EXT_FOO_BAR_BAZ gives "foo" and "bar_baz".
    for (auto word : kMultiWord) {
      if (rest.size() > word.size() && rest.starts_with(word) && rest[word.size()] == '_') {
        extension = word;
        key = rest.substr(word.size() + 1);
        split = true;
        break;
      }
    }
    if (!split) {
      auto underscore = rest.find('_');
      if (underscore == std::string_view::npos) continue;
      extension = rest.substr(0, underscore);
      key = rest.substr(underscore + 1);
    }
    // A name such as "QUIL_EXT_FOO_" has an empty key and is skipped.
    if (key.empty()) continue;

    std::optional<TomlValue> node;
    // Integers are tried before booleans, so "1" becomes integer 1 and "on" becomes true. "1.5"
    // matches neither and stays text. JSON arrays and objects are converted, but if they contain a
    // null anywhere the raw text is kept instead.
    if (auto i = parse_i64(value)) {
      node = TomlValue{*i};
    } else if (auto b = parse_env_bool(value)) {
      node = TomlValue{*b};
    } else if (value.front() == '{' || value.front() == '[') {
      auto parsed = nlohmann::json::parse(value, nullptr, false);
      if (!parsed.is_discarded()) node = json_to_toml(parsed);
    }
    if (!node) node = TomlValue{value};

    // Names are lower-cased, and an existing extension table is reused. If that extension's value
    // is not a table, the variable is dropped. A repeated key overwrites the earlier value.
    auto [it, inserted] = cfg.extensions.try_emplace(ascii_lower(extension), TomlValue{TomlValue::Table{}});
    if (auto* table = std::get_if<TomlValue::Table>(&it->second.v))
      table->insert_or_assign(ascii_lower(key), std::move(*node));
  }
}

void report_unknown_vars(const Environment& env) {
  std::vector<std::string_view> known;
  for (const auto& f : FIELDS)
    if (!f.env_var.empty()) known.push_back(f.env_var);
  // The list is sorted so that binary_search below can be used.
  std::sort(known.begin(), known.end());
  std::vector<std::string_view> unknown;
  for (const auto& [name, value] : env.vars()) {
    std::string_view n = name;
    // Prefixes handled by other passes are exempt. "QUIL_SEED_SPACE" also covers QUIL_SEED_SPACES
    // and every QUIL_SEED_SPACE_* variable.
    if (!n.starts_with("QUIL_") || n.starts_with("QUIL_EXT_") || n.starts_with("QUIL_USERS_SYSTEM_") ||
        n.starts_with("QUIL_SEED_SPACE"))
      continue;
    if (!utf8::valid(name) || !utf8::valid(value)) continue;
    if (std::binary_search(known.begin(), known.end(), n)) continue;
    unknown.push_back(n);
  }
  std::sort(unknown.begin(), unknown.end());
  // A name repeated in the environment is reported once.
  unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
  for (auto name : unknown) {
    // The threshold is bytes/4 with a minimum of 2, so a 20-byte name allows 5 edits. On ties, the
    // alphabetically first known name wins.
    const std::size_t threshold = std::max<std::size_t>(2, name.size() / 4);
    std::optional<std::string_view> best;
    std::size_t best_distance = 0;
    for (auto candidate : known) {
      std::size_t d = edit_distance(name, candidate);
      if (d <= threshold && (!best || d < best_distance)) {
        best = candidate;
        best_distance = d;
      }
    }
    if (best)
      log::warn(kTarget, fmt::format("config: environment variable `{}` is not read by this server and was IGNORED — "
                                     "did you mean `{}`?",
                                     name, *best));
    else
      log::warn(kTarget,
                fmt::format("config: environment variable `{}` is not read by this server and was IGNORED.", name));
  }
}

}  // namespace

// ---- Environment ----

Environment Environment::from_process() {
  std::vector<std::pair<std::string, std::string>> vars;
  // Entries without '=' are skipped. The split is at the first '=', so "A=b=c" gives the value
  // "b=c".
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  Environment env;
  env.vars_ = std::move(vars);
  return env;
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  // A linear search; if a name appears twice, the first entry wins.
  for (const auto& [n, v] : vars_)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> Environment::get_unicode(std::string_view name) const {
  auto v = get(name);
  // A value that is not valid UTF-8 is reported as unset, not as an error.
  if (!v || !utf8::valid(*v)) return std::nullopt;
  return v;
}

void Environment::set(std::string name, std::string value) {
  // Replaces the first entry with that name; otherwise appends, which keeps lookups on first match
  // consistent.
  for (auto& [n, v] : vars_)
    if (n == name) {
      v = std::move(value);
      return;
    }
  vars_.emplace_back(std::move(name), std::move(value));
}

// ---- text helpers ----

std::string_view trim_unicode(std::string_view s) noexcept {
  // Leading.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_unicode_space(decode_at(s, j))) break;
    i = j;
  }
  s.remove_prefix(i);
  // Trailing: step back over one scalar value at a time.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    if (!is_unicode_space(decode_at(s, j))) break;
    // Drops the whole scalar value, not just its final byte.
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::optional<bool> parse_env_bool(std::string_view text) {
  // The text is not trimmed: " true" gives nothing, while "TRUE" gives true.
  const std::string t = ascii_lower(text);
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off") return false;
  return std::nullopt;
}

std::optional<TomlValue> json_to_toml(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return TomlValue{v.get<std::string>()};
    case nlohmann::json::value_t::boolean:
      return TomlValue{v.get<bool>()};
    case nlohmann::json::value_t::number_integer:
      return TomlValue{v.get<std::int64_t>()};
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // Unsigned values that fit in int64 become integers; 2^63 and above become a double.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return TomlValue{static_cast<std::int64_t>(u)};
      return TomlValue{static_cast<double>(u)};
    }
    case nlohmann::json::value_t::number_float:
      return TomlValue{v.get<double>()};
    case nlohmann::json::value_t::array: {
      TomlValue::Array array;
      for (const auto& element : v) {
        auto converted = json_to_toml(element);
        // A single null, or any unsupported element, makes the whole conversion fail.
        if (!converted) return std::nullopt;
        array.push_back(std::move(*converted));
      }
      return TomlValue{std::move(array)};
    }
    case nlohmann::json::value_t::object: {
      TomlValue::Table table;
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto converted = json_to_toml(it.value());
        if (!converted) return std::nullopt;
        table.emplace(it.key(), std::move(*converted));
      }
      return TomlValue{std::move(table)};
    }
    default:
      // Null and other kinds have no TOML form.
      return std::nullopt;
  }
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Distances are counted over scalar values, so "é" against "e" is 1 edit, not 2.
  const std::u32string x = decode(a), y = decode(b);
  if (x.empty()) return y.size();
  if (y.empty()) return x.size();
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      // A single-row Levenshtein: row[j] still holds the previous row when it is read, and
      // diagonal carries that row's value at j−1. For example, "bnd" against "bind" gives 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// ---- the whole pass ----

std::set<std::string> apply_env_overrides(config::Config& cfg, const Environment& env) {
  std::set<std::string> set_paths;
  // Registry fields go first, then the list additions, then the extensions; the unknown-variable
  // report only logs and leaves cfg unchanged.
  apply_registry_fields(cfg, env, set_paths);
  if (apply_system_users(cfg, env)) set_paths.emplace("users.system_users");
  if (apply_seed_spaces(cfg, env)) {
    // Spaces supplied by the environment switch seeding on, and the change is logged.
    if (!cfg.seed.enabled) {
      cfg.seed.enabled = true;
      log::info(kTarget, "config: enabling [seed] because seed spaces were supplied via environment");
    }
    set_paths.emplace("seed.spaces");
  }
  apply_extension_vars(cfg, env);
  report_unknown_vars(env);
  return set_paths;
}

std::set<std::string> apply_env_overrides(config::Config& cfg) {
  // Takes a fresh snapshot of the process environment on every call.
  return apply_env_overrides(cfg, Environment::from_process());
}

}  // namespace tandemquill::config_registry
