/*
 * Lints a configuration in two ways. The key lint walks the parsed config.toml alongside the JSON
 * form of a default Config. Every TOML key with no matching JSON member becomes an UnboundKey
 * finding, with the nearest sibling name as a suggestion. Keys on the removed list become
 * RemovedKey findings that carry a note. For three arrays of tables, each element's keys are
 * checked against a sample element. The advisories are a fixed series of checks on settings that
 * conflict; they are returned in order, and then rendered and logged. Walker holds the caller's
 * output vector and the sample, which is built lazily.
 */
#include "tandemquill/config_lint.hpp"

#include <algorithm>

#include "tandemquill/config_registry.hpp"
#include "tandemquill/log.hpp"

namespace tandemquill::config_lint {
namespace {

constexpr std::string_view kTarget = "tandemquill::config_lint";

// The arrays of tables whose elements are checked against their record's keys.
constexpr std::string_view kCheckedArrays[] = {"seed.spaces", "users.system_users", "server.ice_servers"};

// A value that is not an object yields no names, so any suggestion made against it is empty.
std::vector<std::string> member_names(const nlohmann::json& object) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;  // nlohmann::json keeps members in byte order
}

// A tree whose three checked lists each hold one element with every member present, so
// that the element objects list every key the records declare.
nlohmann::json element_sample_json() {
  // check_elements reads the allowed keys from the first element of each list, so each of the
  // three lists is given exactly one element here.
  config::Config sample;
  sample.server.ice_servers = {config::IceServerConfig{"", std::string(), std::string()}};
  sample.users.system_users = {config::SystemUserConfig{"", "", std::nullopt}};
  sample.seed.spaces = {config::SeedSpace{"", "", std::nullopt, std::nullopt}};
  return sample.to_json_value();
}

// Appends findings to the caller's vector in walk order; the sample is built at most once per
// Walker.
struct Walker {
  std::vector<LintFinding>& out;
  std::optional<nlohmann::json> element_sample{};  // built on first use

  const nlohmann::json& sample() {
    if (!element_sample) {
      try {
        element_sample = element_sample_json();
      } catch (const config::ConfigError&) {
        // If the sample cannot be built, an empty object stands in. Every key of every checked
        // list element is then reported as unbound, with no suggestion.
        element_sample = nlohmann::json::object();
      }
    }
    return *element_sample;
  }

  void walk_table(const toml::table& table, const nlohmann::json& declared, const std::string* parent) {
    for (const auto& [k, value] : table) {
      const std::string key(k.str());
      // Nested keys become dotted paths; for example, key "bind" under "server" gives
      // "server.bind".
      const std::string path = parent ? *parent + "." + key : key;
      if (!parent && key == "extensions") continue;  // free-form section
      // Removed keys are checked before the declared lookup, on the whole dotted path. That is why
      // a top-level "spaces" gets its note even though the default tree has no such member.
      auto removed = std::find_if(REMOVED_CONFIG_KEYS.begin(), REMOVED_CONFIG_KEYS.end(),
                                  [&](const RemovedConfigKey& r) { return r.path == path; });
      if (removed != REMOVED_CONFIG_KEYS.end()) {
        out.push_back({path, LintKind::RemovedKey, std::nullopt, std::string(removed->note)});
        continue;
      }
      auto member = declared.is_object() ? declared.find(key) : declared.end();
      if (!declared.is_object() || member == declared.end()) {
        // Suggestions come only from siblings at the same level and are prefixed with the parent.
        // For example, "bnd" under server is 1 edit from "bind", within the threshold of 2, so it
        // gives "server.bind" unless an earlier sibling is at least as close.
        out.push_back({path, LintKind::UnboundKey,
                       suggest_config_key(key, member_names(declared),
                                          parent ? std::optional<std::string_view>(*parent) : std::nullopt),
                       {}});
        continue;
      }
      // A table where the declared value is not an object, or an array outside kCheckedArrays, is
      // accepted without looking inside it, so keys below it are never reported.
      if (value.is_table() && member->is_object()) {
        walk_table(*value.as_table(), *member, &path);
      } else if (value.is_array() &&
                 std::find(std::begin(kCheckedArrays), std::end(kCheckedArrays), path) != std::end(kCheckedArrays)) {
        check_elements(*value.as_array(), path);
      }
    }
  }

  void check_elements(const toml::array& array, const std::string& path) {
    std::vector<std::string> allowed;
    // member_names returns names in byte order, which the binary_search below depends on; if the
    // sample has no such list, allowed stays empty.
    if (auto list = config_registry::read_config_path(sample(), path); list && list->is_array() && !list->empty())
      allowed = member_names(list->front());
    for (std::size_t i = 0; i < array.size(); ++i) {
      const toml::table* element = array[i].as_table();
      // Array elements that are not tables, such as a bare string, are skipped.
      if (!element) continue;
      for (const auto& [k, v] : *element) {
        const std::string key(k.str());
        if (std::binary_search(allowed.begin(), allowed.end(), key)) continue;
        // The index is zero-based, and the suggestion is prefixed with the list path, not the
        // element. For example, "seed.spaces[1].lable" suggests "seed.spaces.label".
        out.push_back({fmt::format("{}[{}].{}", path, i, key), LintKind::UnboundKey,
                       suggest_config_key(key, allowed, path), {}});
      }
    }
  }
};

}  // namespace

// Matched only against complete dotted paths; the note appears after the dash in
// LintFinding::message.
constinit const std::array<RemovedConfigKey, 8> REMOVED_CONFIG_KEYS = {{
    {"documents.auto_create_documents",
     "renamed to `[documents].auto_create`. NOTE: the default is `false`, so this key never took effect — copy the "
     "value across deliberately."},
    {"documents.default_role",
     "moved to `[access].authenticated` (server-wide floor for authenticated users). See the `[access]` section."},
    {"documents.creator_role", "moved to `[access].creator`."},
    {"users.allow_anonymous", "moved to `[access].anonymous` / `[access].anonymous_default`."},
    {"server.index_doc_id",
     "removed. Pin the entry document with `[[seed.spaces]]` (or the `QUIL_SEED_SPACES` env var) and point the "
     "client at the same id."},
    {"database.read_pool_size", "removed — SQLite and Postgres share one pool. Use `[database].max_connections`."},
    {"database.write_pool_size", "removed — SQLite and Postgres share one pool. Use `[database].max_connections`."},
    {"spaces",
     "removed. Top-level spaces are ordinary documents parented to the server root; seed them with "
     "`[[seed.spaces]]`."},
}};

std::string LintFinding::message() const {
  // RemovedKey findings always use their note; UnboundKey findings mention the suggestion only
  // when there is one.
  if (kind == LintKind::RemovedKey) return fmt::format("`{}` is no longer a config key — {}", path, note);
  if (suggestion) return fmt::format("`{}` is not a config key and was IGNORED — did you mean `{}`?", path, *suggestion);
  return fmt::format("`{}` is not a config key and was IGNORED.", path);
}

std::optional<std::string> suggest_config_key(std::string_view key, const std::vector<std::string>& candidates,
                                              std::optional<std::string_view> parent) {
  std::size_t chars = 0;
  // Counts UTF-8 lead bytes, which equals the number of scalar values; continuation bytes look
  // like 10xxxxxx.
  for (unsigned char c : key) chars += (c & 0xC0) != 0x80;
  // Examples: a 14-character key allows 4 edits, while "bnd" (3 characters) still allows 2 because
  // of the floor.
  const std::size_t threshold = std::max<std::size_t>(2, chars / 3);
  const std::string* best = nullptr;
  std::size_t best_distance = 0;
  for (const auto& candidate : candidates) {
    const std::size_t d = config_registry::edit_distance(key, candidate);
    if (d > threshold) continue;
    // The strict comparison keeps the earliest candidate when distances tie.
    if (!best || d < best_distance) {
      best = &candidate;
      best_distance = d;
    }
  }
  if (!best) return std::nullopt;
  if (parent) return fmt::format("{}.{}", *parent, *best);
  return *best;
}

std::vector<LintFinding> lint_config_keys(const toml::table& file, const nlohmann::json& declared) {
  std::vector<LintFinding> out;
  Walker{out}.walk_table(file, declared, nullptr);
  return out;
}

std::vector<LintFinding> lint_config_keys(const toml::table& file) {
  nlohmann::json declared;
  try {
    // The declared keys come from a default Config. If that conversion throws, no findings are
    // returned, so the lint is skipped rather than reporting every key.
    declared = config::Config{}.to_json_value();
  } catch (const config::ConfigError&) {
    return {};
  }
  return lint_config_keys(file, declared);
}

void report_lint_findings(const std::vector<LintFinding>& findings, bool strict) {
  if (findings.empty()) return;
  const std::size_t n = findings.size();
  // Both modes log at ERROR; only the wording of the summary differs, and the count is attached as
  // a field.
  if (strict)
    log::error(kTarget, fmt::format("config: {} key(s) in config.toml bind to nothing.", n), {{"count", n}});
  else
    log::error(kTarget,
               fmt::format("config: {} key(s) in config.toml did not bind to anything. The server is running "
                           "WITHOUT them.",
                           n),
               {{"count", n}});
  for (const auto& f : findings) log::error(kTarget, "config: " + f.message());
  // The strict-mode hint is added only when the findings did not refuse the start.
  if (!strict) log::error(kTarget, "config: set `[server].strict_config = true` to make this refuse to boot instead.");
}

// Uses the same "\n  " joining as the strict-mode refusal in validate.
std::string join_lint_messages(const std::vector<LintFinding>& findings) {
  std::string out;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i) out += "\n  ";
    out += findings[i].message();
  }
  return out;
}

// ---- advisories ----

bool is_loopback_bind(std::string_view bind) noexcept {
  return bind.starts_with("127.") || bind.starts_with("[::1]") || bind.starts_with("localhost") ||
         bind.starts_with("[::ffff:127.");
}

std::string ConfigAdvisory::render() const { return fmt::format("[{}] {} — FIX: {}", code, message, fix); }

std::vector<ConfigAdvisory> config_advisories(const config::Config& cfg) {
  using config::AnonymousLevel;
  using config::AuthenticatedLevel;
  std::vector<ConfigAdvisory> out;
  const auto& server = cfg.server;

  // Only viewer, editor and observer count as public; an unset or differently spelt public_access
  // does not.
  const bool public_space = std::any_of(cfg.seed.spaces.begin(), cfg.seed.spaces.end(), [](const auto& s) {
    return s.public_access && (*s.public_access == "viewer" || *s.public_access == "editor" ||
                               *s.public_access == "observer");
  });
  // This is the only advisory raised at Error level, so it is the only one that strict mode turns
  // into a refusal.
  if (public_space && !cfg.users.registration_allowed && cfg.access.anonymous == AnonymousLevel::none)
    out.push_back({"public-space-unreachable", AdvisoryLevel::Error,
                   "a seeded space grants public access, but registration is closed and anonymous access is off — no "
                   "visitor can obtain any identity, so that public floor is unreachable.",
                   "set `[users].registration_allowed = true` (visitors register a soft identity and land on "
                   "`[access].authenticated`), or set `[access].anonymous = \"observer\"`."});

  if (cfg.access.anonymous == AnonymousLevel::observer)
    out.push_back({"anonymous-cannot-carry-presence", AdvisoryLevel::Warn,
                   "`[access].anonymous = \"observer\"` — Observer is excluded from awareness, so anonymous visitors "
                   "are invisible to each other and carry no cursor or presence.",
                   "if presence matters for logged-out visitors, keep `[users].registration_allowed = true` so the SDK "
                   "can register a soft identity that lands on `[access].authenticated` instead."});

  // A per-IP cap of 0 disables the cap and also silences this advisory.
  if (!is_loopback_bind(server.bind) && server.trusted_proxies.empty() && server.max_ws_connections_per_ip != 0)
    out.push_back({"proxy-unaware-ws-cap", AdvisoryLevel::Warn,
                   fmt::format("`[server].max_ws_connections_per_ip = {}` with no `trusted_proxies` on a non-loopback "
                               "bind — if anything terminates in front of this server, every visitor shares its "
                               "address and the per-IP cap becomes a SITE-WIDE cap.",
                               server.max_ws_connections_per_ip),
                   "list the proxy's address in `[server].trusted_proxies` (env: QUIL_SERVER_TRUSTED_PROXIES), or set "
                   "`[server].max_ws_connections_per_ip = 0` and cap at the edge."});

  // Fires for caps from 1 to 127 when any space is seeded; 0 or 512 raise nothing.
  if (server.max_ws_connections_per_ip >= 1 && server.max_ws_connections_per_ip <= 127 && !cfg.seed.spaces.empty())
    out.push_back({"ws-cap-below-doc-cache-budget", AdvisoryLevel::Warn,
                   fmt::format("`[server].max_ws_connections_per_ip = {}` on a server with seeded spaces. An SSR "
                               "document cache opens one connection PER DOCUMENT; sockets past the cap get 429, never "
                               "sync, and their documents render empty with no error.",
                               server.max_ws_connections_per_ip),
                   "size this to the document count rather than the visitor count (512 is a reasonable starting "
                   "point), or 0 to disable."});

  // Each system user without a key produces its own advisory, so two such users give two entries.
  for (const auto& user : cfg.users.system_users) {
    if (user.public_key) continue;
    out.push_back({"system-user-without-public-key", AdvisoryLevel::Warn,
                   fmt::format("system user `{}` has no `public_key` — challenge-response auth is unavailable for it, "
                               "so a headless runner cannot sign in as this service account.",
                               user.username),
                   fmt::format("add `public_key = \"<base64url ed25519>\"` to the `[[users.system_users]]` entry for "
                               "`{}`, matching the key the runner signs with.",
                               user.username)});
  }

  // Spaces added from the environment switch seeding on themselves, so this mainly catches a
  // config file that enables [seed] with no spaces.
  if (cfg.seed.enabled && cfg.seed.spaces.empty())
    out.push_back({"seed-enabled-but-empty", AdvisoryLevel::Warn,
                   "`[seed].enabled = true` with no spaces configured — nothing will be created. A client pinned to an "
                   "entry document that does not exist cannot sync it, and a service runner waiting on that document "
                   "times out before any of its work starts.",
                   "declare `[[seed.spaces]]`, or set the `QUIL_SEED_SPACES` env var to a JSON array "
                   "(`[{\"id\":\"…\",\"label\":\"…\"}]`)."});

  if (cfg.access.authenticated == AuthenticatedLevel::editor && cfg.users.registration_allowed)
    out.push_back({"open-registration-with-editor-floor", AdvisoryLevel::Warn,
                   "`[access].authenticated = \"editor\"` with open registration — anyone who can reach the server can "
                   "register and write to every document that does not override the floor.",
                   "prefer `[access].authenticated = \"viewer\"` and raise write access per subtree with "
                   "`public_access` on the space."});
  return out;
}

void log_config_advisories(const std::vector<ConfigAdvisory>& advisories) {
  // Keeps the order that config_advisories produced.
  for (const auto& a : advisories) {
    const std::string line = "config: " + a.render();
    if (a.level == AdvisoryLevel::Error)
      log::error(kTarget, line);
    else
      log::warn(kTarget, line);
  }
}

// Same text as the log lines, without the "config: " prefix or a level.
std::vector<std::string> render_advisories(const std::vector<ConfigAdvisory>& advisories) {
  std::vector<std::string> out;
  out.reserve(advisories.size());
  for (const auto& a : advisories) out.push_back(a.render());
  return out;
}

}  // namespace tandemquill::config_lint
