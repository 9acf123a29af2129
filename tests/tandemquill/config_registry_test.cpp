/*
 * Tests `config_registry`. `FIELDS` is a table of config paths with their section, environment
 * variable, description and runtime-mutable flag; `find_config_field` and
 * `config_fields_in_section` look rows up. `apply_patch` returns a copy of a `Config` with one
 * path replaced by a type-checked JSON value. `read_config_path` and `set_json_path` walk the JSON
 * form. `apply_env_overrides` reads `QUIL_` variables, coerces each by the kind of the field's
 * current value, and on failure logs a warning and keeps the prior value. Several tests loop over
 * every `FIELDS` row, so a new string-enum or record field needs an entry in the `changed_value`
 * and `env_text_for` maps.
 */
#include <gtest/gtest.h>

#include <set>

#include "tandemquill/log_capture.hpp"
#include "tandemquill/config_registry.hpp"

namespace tandemquill::config_registry {
namespace {

using nlohmann::json;
using testing_support::LogCapture;

// All comparisons go through `to_json_value`, so two Configs count as equal exactly when their
// JSON trees are equal.
json form(const config::Config& cfg) { return cfg.to_json_value(); }

TEST(ConfigRegistry, TableShape) {
  // The counts are pinned: 132 rows, 89 runtime-mutable, 127 with a variable. Adding or changing a
  // row means updating these numbers.
  EXPECT_EQ(FIELDS.size(), 132u);
  std::size_t mutable_count = 0, with_env = 0;
  std::set<std::string_view> paths, envs;
  for (const auto& f : FIELDS) {
    mutable_count += f.runtime_mutable;
    if (!f.env_var.empty()) {
      ++with_env;
      // Variable names and paths must be unique, each path's first segment must equal its section,
      // and every row needs a description.
      EXPECT_TRUE(envs.insert(f.env_var).second) << f.env_var;
    }
    EXPECT_TRUE(paths.insert(f.path).second) << f.path;
    EXPECT_EQ(f.path.substr(0, f.path.find('.')), f.section);
    EXPECT_FALSE(f.description.empty()) << f.path;
  }
  EXPECT_EQ(mutable_count, 89u);
  EXPECT_EQ(with_env, 127u);

  // The naming rule holds except for the listed rows.
  std::size_t by_rule = 0;
  for (const auto& f : FIELDS) {
    // The naming rule is `QUIL_` plus the path upper-cased with dots turned into underscores, so
    // `server.bind` becomes `QUIL_SERVER_BIND`. 125 of the 127 variables follow it. The two
    // snapshot rows below are the exceptions, and the five listed paths have no variable.
    std::string rule = "QUIL_";
    for (char c : f.path) rule += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    by_rule += f.env_var == rule;
  }
  EXPECT_EQ(by_rule, 125u);
  EXPECT_EQ(find_config_field("snapshots.max_snapshots")->env_var, "QUIL_SNAPSHOTS_MAX_COUNT");
  EXPECT_EQ(find_config_field("snapshots.snapshot_interval_s")->env_var, "QUIL_SNAPSHOTS_INTERVAL_S");
  for (auto p : {"auth.enable_device_sessions", "auth.device_session_ttl_secs", "auth.max_device_sessions_per_user",
                 "users.system_users", "seed.spaces"})
    EXPECT_TRUE(find_config_field(p)->env_var.empty()) << p;
}

// Every registry path must exist in the default JSON form and end at a leaf, not at a section
// object.
TEST(ConfigRegistry, EveryPathResolvesInTheDefaultJsonForm) {
  const json defaults = form(config::Config{});
  for (const auto& f : FIELDS) {
    auto v = read_config_path(defaults, f.path);
    ASSERT_TRUE(v.has_value()) << f.path;
    EXPECT_FALSE(v->is_object()) << f.path << " is a record, not a leaf";
  }
}

// Lookup is exact: wrong case, a trailing space, a bare section name, an unknown section and ""
// all return null. `server.bind` is the table's first row.
TEST(ConfigRegistry, LookupIsExact) {
  EXPECT_EQ(find_config_field("server.bind"), &FIELDS[0]);
  for (auto p : {"", "server", "Server.bind", "server.bind ", "retention.enabled"})
    EXPECT_EQ(find_config_field(p), nullptr) << p;
}

// The filter keeps table order: 19 server rows from bind to strict_config and 30 auth rows.
// Sections with no rows give an empty result.
TEST(ConfigRegistry, SectionFilter) {
  auto server = config_fields_in_section("server");
  ASSERT_EQ(server.size(), 19u);
  EXPECT_EQ(server.front()->path, "server.bind");
  EXPECT_EQ(server.back()->path, "server.strict_config");
  EXPECT_EQ(config_fields_in_section("auth").size(), 30u);
  EXPECT_TRUE(config_fields_in_section("retention").empty());
  EXPECT_TRUE(config_fields_in_section("extensions").empty());
  // Only seven server fields change at run time.
  std::size_t live = 0;
  for (auto* f : server) live += f->runtime_mutable;
  EXPECT_EQ(live, 7u);
  // Some whole sections are entirely mutable at run time and others entirely fixed. A new row in
  // one of these sections must follow its section's rule.
  for (auto section : {"access", "documents", "messages", "snapshots"})
    for (auto* f : config_fields_in_section(section)) EXPECT_TRUE(f->runtime_mutable) << f->path;
  for (auto section : {"database", "metrics", "seed", "update"})
    for (auto* f : config_fields_in_section(section)) EXPECT_FALSE(f->runtime_mutable) << f->path;
}

TEST(ConfigRegistry, SortByEnvVarIsStableAndTreatsMissingAsEmpty) {
  // The sort key is the `env_var` string. A missing or non-string value sorts as "" and comes
  // first, keeping input order (4 before 5). Byte order puts QUIL_A before QUIL_AB before QUIL_B,
  // and the equal QUIL_B rows stay 1 then 3.
  std::vector<json> v = {{{"env_var", "QUIL_B"}, {"n", 1}}, {{"env_var", "QUIL_A"}, {"n", 2}},
                         {{"env_var", "QUIL_B"}, {"n", 3}}, {{"n", 4}},
                         {{"env_var", 5}, {"n", 5}},        {{"env_var", "QUIL_AB"}, {"n", 6}}};
  sort_by_env_var(v);
  std::vector<int> order;
  for (auto& o : v) order.push_back(o["n"]);
  EXPECT_EQ(order, (std::vector<int>{4, 5, 2, 6, 1, 3}));
}

TEST(ConfigStoreError, DisplayTexts) {
  // Each kind has a fixed prefix. An empty field name is kept as is, and for an internal error
  // only the ": m" ending is pinned.
  EXPECT_EQ(ConfigStoreError::unknown_field("x.y").display(), "unknown field: x.y");
  EXPECT_EQ(ConfigStoreError::unknown_field("").display(), "unknown field: ");
  EXPECT_EQ(ConfigStoreError::not_runtime_mutable("server.bind").display(), "field server.bind is not runtime-mutable");
  EXPECT_EQ(ConfigStoreError::type_mismatch("a.b", "bad").display(), "type mismatch on a.b: bad");
  EXPECT_EQ(ConfigStoreError::validation("v").display(), "validation: v");
  EXPECT_TRUE(ConfigStoreError::internal("m").display().ends_with(": m"));
}

// A value of the field's kind that differs from its default.
json changed_value(const ConfigField& f, const json& current) {
  // String-valued enums and record arrays cannot take a generic substitute, so each gets a
  // known-valid non-default value. Other fields derive one from the default's kind: booleans flip,
  // integers become 7, arrays become ["x","y"], and anything else becomes "changed". The
  // `ASSERT_NE` where this is used catches a default that already equals the substitute.
  static const std::map<std::string_view, json> enums = {
      {"access.anonymous", "observer"},       {"access.anonymous_default", "observer"},
      {"access.authenticated", "editor"},     {"access.creator", "editor"},
      {"users.who_can_invite", "admin_or_above"}, {"uploads.backend", "s3"},
      {"database.backend", "postgres"},       {"documents.default_encryption", "cse"},
      {"documents.minimum_encryption", "e2e"},
      {"users.system_users", json::array({{{"username", "svc"}, {"password", "pw"}, {"public_key", nullptr}}})},
      {"seed.spaces", json::array({{{"id", "00000000-1111-4000-8000-000000000001"},
                                    {"label", "Home"},
                                    {"public_access", nullptr},
                                    {"icon", nullptr}}})},
      {"server.cors_origins", json::array({"https://a.example"})},
  };
  if (auto it = enums.find(f.path); it != enums.end()) return it->second;
  switch (current.type()) {
    case json::value_t::boolean: return !current.get<bool>();
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return json(std::uint64_t{7});
    case json::value_t::array: return json::array({"x", "y"});
    default: return "changed";
  }
}

TEST(ApplyPatch, EveryRegistryPathTakesAValueOfItsKind) {
  const config::Config base;
  const json defaults = form(base);
  for (const auto& f : FIELDS) {
    SCOPED_TRACE(std::string(f.path));
    const json current = *read_config_path(defaults, f.path);
    // The current value gives an equal tree.
    EXPECT_EQ(form(apply_patch(base, f.path, current)), defaults);
    // A new value is read back at the same path and nowhere else.
    const json value = changed_value(f, current);
    // The substitute must differ from the default, or the "read back at the same path" check
    // proves nothing.
    ASSERT_NE(value, current);
    config::Config patched = apply_patch(base, f.path, value);
    json expected = defaults;
    // The expected tree is the default tree with only this path set. Any write that spills into
    // another path then shows up as a mismatch.
    set_json_path(expected, f.path, value);
    EXPECT_EQ(form(patched), expected);
  }
  // `apply_patch` returns a new `Config` and leaves `base` as it was.
  EXPECT_EQ(form(base), defaults);  // input untouched
}

TEST(ApplyPatch, Errors) {
  const config::Config base;
  struct Case {
    std::string path;
    json value;
    ConfigStoreError::Kind kind;
  };
  // Unknown, empty and section-only paths are UnknownField. A wrong JSON type, a number one past
  // the 32-bit unsigned maximum, the text "true" for a boolean, and a capitalised enum value are
  // all TypeMismatch.
  const Case cases[] = {
      {"", 1, ConfigStoreError::Kind::UnknownField},
      {"retention.enabled", false, ConfigStoreError::Kind::UnknownField},
      {"server", json::object(), ConfigStoreError::Kind::UnknownField},
      {"server.bind", 5, ConfigStoreError::Kind::TypeMismatch},
      {"server.broadcast_capacity", "10", ConfigStoreError::Kind::TypeMismatch},
      {"server.max_ws_connections_per_ip", 4294967296ull, ConfigStoreError::Kind::TypeMismatch},
      {"auth.lockout.enabled", "true", ConfigStoreError::Kind::TypeMismatch},
      {"access.anonymous", "Observer", ConfigStoreError::Kind::TypeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      apply_patch(base, c.path, c.value);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigStoreError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (c.kind == ConfigStoreError::Kind::TypeMismatch)
        EXPECT_TRUE(e.display().starts_with("type mismatch on " + c.path + ": ")) << e.display();
      else
        EXPECT_EQ(e.display(), "unknown field: " + c.path);
    }
  }
  // Not runtime-mutable and not valid: both still patched here.
  EXPECT_EQ(apply_patch(base, "server.bind", "0.0.0.0:1").server.bind, "0.0.0.0:1");
  // `apply_patch` accepts a 0 that `validate()` would refuse, and a field that is not
  // runtime-mutable.
  EXPECT_EQ(apply_patch(base, "server.broadcast_capacity", 0).server.broadcast_capacity, 0u);
  // Twice: the second value wins.
  auto twice = apply_patch(apply_patch(base, "rpc.max_inflight_total", 10), "rpc.max_inflight_total", 20);
  EXPECT_EQ(twice.rpc.max_inflight_total, 20u);
}

TEST(SetJsonPath, WalkErrorsNameTheSegment) {
  // Intermediate segments must already exist as objects; only the leaf key may be created. A null
  // parent of the leaf, a non-object on the way, and a missing intermediate each fail with the
  // segment named.
  auto message = [](json tree, std::string_view path) {
    try {
      set_json_path(tree, path, 1);
      return std::string("ok");
    } catch (const ConfigStoreError& e) {
      return e.message();
    }
  };
  EXPECT_EQ(message({{"a", {{"b", nullptr}}}}, "a.b.c"), "leaf parent is not an object at 'c'");
  EXPECT_EQ(message({{"a", 5}}, "a.b.c"), "path traverses a non-object at segment 'b'");
  EXPECT_EQ(message({{"a", json::object()}}, "a.b.c"), "missing intermediate segment 'b'");
  EXPECT_EQ(message({{"a", json::object()}}, "a.new"), "ok");  // a missing leaf is added
}

TEST(ReadConfigPath, Walks) {
  const json tree = form(config::Config{});
  // Sections read back as objects. Walking past a leaf or reading "" gives nullopt. `server.name`
  // exists with a JSON null value, which is not the same as absent.
  EXPECT_EQ(read_config_path(tree, "server.bind"), json("127.0.0.1:7777"));
  EXPECT_TRUE(read_config_path(tree, "server")->is_object());
  EXPECT_FALSE(read_config_path(tree, "server.bind.x"));
  EXPECT_FALSE(read_config_path(tree, ""));
  EXPECT_EQ(read_config_path(tree, "server.name"), json(nullptr));
}

TEST(EnvText, ParseEnvBool) {
  // Matching ignores letter case and takes true/1/yes/on and false/0/no/off. There is no trimming
  // and no "y", so " true" and "y" give nullopt.
  for (auto t : {"true", "TRUE", "On", "1", "yes", "YeS"}) EXPECT_EQ(parse_env_bool(t), true) << t;
  for (auto t : {"false", "0", "no", "OFF"}) EXPECT_EQ(parse_env_bool(t), false) << t;
  for (auto t : {"y", " true", "true ", "", "2", "enabled"}) EXPECT_EQ(parse_env_bool(t), std::nullopt) << t;
}

TEST(EnvText, EditDistanceCountsCharacters) {
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("abc", ""), 3u);
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(edit_distance("bnd", "bind"), 1u);
  // The distance counts Unicode scalar values: "ö" is two bytes in UTF-8 but one edit from "o". In
  // the next line ö→o and ß→s plus one inserted s make 3.
  EXPECT_EQ(edit_distance("ö", "o"), 1u);  // scalar values, not bytes
  EXPECT_EQ(edit_distance("größe", "grosse"), 3u);
  // Two long variable names are 8 edits apart. The unknown-variable test below still gets this
  // pair as a suggestion, because the allowed distance grows with name length.
  EXPECT_EQ(edit_distance("QUIL_SNAPSHOTS_SNAPSHOT_INTERVAL_S", "QUIL_SNAPSHOTS_MANUAL_MIN_INTERVAL_S"), 8u);
}

TEST(EnvText, TrimUnicode) {
  // Unicode whitespace (no-break space, ideographic space, tab) is stripped from both ends only.
  // Inner spaces and non-space letters stay.
  EXPECT_EQ(trim_unicode("\u00a0 yes\t\u3000"), "yes");
  EXPECT_EQ(trim_unicode("  "), "");
  EXPECT_EQ(trim_unicode("a b"), "a b");
  EXPECT_EQ(trim_unicode("\u00e9"), "\u00e9");
}

TEST(EnvText, JsonToToml) {
  using config::TomlValue;
  // Integers that fit a signed 64-bit value become `int64`. 18446744073709551615 does not fit, so
  // it becomes a double. A null anywhere, at the top, in an array or in a nested object, makes the
  // whole conversion fail.
  auto value = json_to_toml(json::parse(R"({"a": [1, 2.5, "x", true], "b": {"c": 18446744073709551615}})"));
  ASSERT_TRUE(value);
  const TomlValue expected{TomlValue::Table{
      {"a", TomlValue{TomlValue::Array{TomlValue{std::int64_t{1}}, TomlValue{2.5}, TomlValue{std::string("x")},
                                       TomlValue{true}}}},
      {"b", TomlValue{TomlValue::Table{{"c", TomlValue{18446744073709551615.0}}}}},  // beyond the signed range
  }};
  EXPECT_EQ(*value, expected);
  EXPECT_FALSE(json_to_toml(json(nullptr)));
  EXPECT_FALSE(json_to_toml(json::parse(R"([1, null])")));
  EXPECT_FALSE(json_to_toml(json::parse(R"({"a": {"b": null}})")));
}

// ---- environment overrides ----

// A text for each registry variable that its field accepts, with the JSON value expected.
std::pair<std::string, json> env_text_for(const ConfigField& f, const json& current) {
  // Each entry gives a raw text and the JSON it should coerce to. "postgresql" is accepted and
  // stored as "postgres". Booleans use "off"/"ON" to exercise case-insensitive parsing. Integers
  // use "+7" for a leading sign. Arrays use " a , ,b " to check trimming and dropping of empty
  // items.
  static const std::map<std::string_view, std::pair<std::string, json>> special = {
      {"access.anonymous", {"observer", "observer"}},
      {"access.anonymous_default", {"observer", "observer"}},
      {"access.authenticated", {"editor", "editor"}},
      {"access.creator", {"editor", "editor"}},
      {"users.who_can_invite", {"any_authenticated", "any_authenticated"}},
      {"uploads.backend", {"s3", "s3"}},
      {"database.backend", {"postgresql", "postgres"}},
      {"documents.default_encryption", {"cse", "cse"}},
      {"documents.minimum_encryption", {"e2e", "e2e"}},
  };
  if (auto it = special.find(f.path); it != special.end()) return it->second;
  switch (current.type()) {
    case json::value_t::boolean: return {current.get<bool>() ? "off" : "ON", !current.get<bool>()};
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return {"+7", 7};
    case json::value_t::array: return {" a , ,b ", json::array({"a", "b"})};
    default: return {"some text", "some text"};
  }
}

// Every registry variable is set at once, and none may warn. The returned set must name exactly
// the applied paths, and each path must read back the expected value.
TEST(EnvOverrides, EveryRegistryVariableIsApplied) {
  const json defaults = form(config::Config{});
  Environment env;
  std::set<std::string> expected_paths;
  std::vector<std::pair<const ConfigField*, json>> expected;
  for (const auto& f : FIELDS) {
    if (f.env_var.empty()) continue;
    auto [text, value] = env_text_for(f, *read_config_path(defaults, f.path));
    env.set(std::string(f.env_var), text);
    expected_paths.emplace(f.path);
    expected.emplace_back(&f, value);
  }
  config::Config cfg;
  LogCapture logs;
  auto paths = apply_env_overrides(cfg, env);
  auto warnings = logs.matching(" WARN ");
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(paths, expected_paths);
  const json result = form(cfg);
  for (const auto& [f, value] : expected) EXPECT_EQ(*read_config_path(result, f->path), value) << f->path;
}

TEST(EnvOverrides, CoercionByDefaultKind) {
  struct Case {
    std::string var, raw;
    std::string path;
    json expected;  // null: the value stays as it was
    std::string warning;
  };
  // "+30" coerces. "abc", "inf" and "0x10" fail coercion. "1.5", "-1" and 2^32 coerce but the
  // unsigned 32-bit field refuses them, while the signed TTL field takes -5. Lists are comma-split
  // and trimmed with empties dropped, and "" gives []. Strings are kept raw, untrimmed, and may be
  // empty. An unknown enum value fails at the schema step.
  const Case cases[] = {
      {"QUIL_SERVER_UNLOAD_UNUSED_AFTER_S", "+30", "server.unload_unused_after_s", 30, ""},
      {"QUIL_SERVER_UNLOAD_UNUSED_AFTER_S", "abc", "server.unload_unused_after_s", nullptr,
       "config: failed to coerce env value, leaving prior"},
      {"QUIL_SERVER_UNLOAD_UNUSED_AFTER_S", "1.5", "server.unload_unused_after_s", nullptr,
       "config: env override rejected by schema, leaving prior"},
      {"QUIL_SERVER_UNLOAD_UNUSED_AFTER_S", "-1", "server.unload_unused_after_s", nullptr,
       "config: env override rejected by schema, leaving prior"},
      {"QUIL_SERVER_UNLOAD_UNUSED_AFTER_S", "inf", "server.unload_unused_after_s", nullptr,
       "config: failed to coerce env value, leaving prior"},
      {"QUIL_SERVER_UNLOAD_UNUSED_AFTER_S", "0x10", "server.unload_unused_after_s", nullptr,
       "config: failed to coerce env value, leaving prior"},
      {"QUIL_AUTH_JWT_TOKEN_TTL_SECS", "-5", "auth.jwt_token_ttl_secs", -5, ""},
      {"QUIL_SERVER_MAX_WS_CONNECTIONS_PER_IP", "4294967296", "server.max_ws_connections_per_ip", nullptr,
       "config: env override rejected by schema, leaving prior"},
      {"QUIL_SERVER_CORS_ALLOW_ANY", "TRUE", "server.cors_allow_any", true, ""},
      {"QUIL_SERVER_CORS_ALLOW_ANY", "y", "server.cors_allow_any", nullptr,
       "config: failed to coerce env value, leaving prior"},
      {"QUIL_SERVER_CORS_ALLOW_ANY", " true", "server.cors_allow_any", nullptr,
       "config: failed to coerce env value, leaving prior"},
      {"QUIL_SERVER_CORS_ORIGINS", " https://a.example , ,https://b.example ", "server.cors_origins",
       json::array({"https://a.example", "https://b.example"}), ""},
      {"QUIL_SERVER_CORS_ORIGINS", "", "server.cors_origins", json::array(), ""},
      {"QUIL_SERVER_NAME", "", "server.name", "", ""},
      {"QUIL_SERVER_BIND", " 0.0.0.0:80", "server.bind", " 0.0.0.0:80", ""},
      {"QUIL_SNAPSHOTS_INTERVAL_S", "90", "snapshots.snapshot_interval_s", 90, ""},
      {"QUIL_ACCESS_ANONYMOUS", "everyone", "access.anonymous", nullptr,
       "config: env override rejected by schema, leaving prior"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.raw);
    config::Config cfg;
    const json before = form(cfg);
    Environment env({{c.var, c.raw}});
    LogCapture logs;
    auto paths = apply_env_overrides(cfg, env);
    auto lines = logs.lines();
    // A failed override returns no path, leaves the whole tree unchanged, and logs exactly one
    // WARN with the variable, path and raw text as quoted fields.
    if (c.expected.is_null()) {
      EXPECT_TRUE(paths.empty());
      EXPECT_EQ(form(cfg), before);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" WARN tandemquill::config_registry: " + c.warning), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("env=\"" + c.var + "\""), std::string::npos);
      EXPECT_NE(lines[0].find("path=\"" + c.path + "\""), std::string::npos);
      EXPECT_NE(lines[0].find("raw=\"" + c.raw + "\""), std::string::npos);
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_EQ(paths, std::set<std::string>{c.path});
      EXPECT_EQ(*read_config_path(form(cfg), c.path), c.expected);
    }
  }
}

// A bad variable keeps the value already in `cfg`, here 42 from the file. A good one replaces it.
TEST(EnvOverrides, EnvironmentWinsOverTheFileValueAndKeepsItOnFailure) {
  config::Config cfg;
  cfg.server.unload_unused_after_s = 42;
  {
    LogCapture logs;
    apply_env_overrides(cfg, Environment({{"QUIL_SERVER_UNLOAD_UNUSED_AFTER_S", "abc"}}));
  }
  EXPECT_EQ(cfg.server.unload_unused_after_s, 42u);
  apply_env_overrides(cfg, Environment({{"QUIL_SERVER_UNLOAD_UNUSED_AFTER_S", "5"}}));
  EXPECT_EQ(cfg.server.unload_unused_after_s, 5u);
}

// A value that is not valid UTF-8 is skipped without a warning, for registry and extension
// variables alike.
TEST(EnvOverrides, NonUnicodeValuesAreSkippedSilently) {
  config::Config cfg;
  LogCapture logs;
  auto paths = apply_env_overrides(cfg, Environment({{"QUIL_SERVER_BIND", "\xff"}, {"QUIL_EXT_WEBHOOK_URL", "\xfe"}}));
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(cfg.server.bind, "127.0.0.1:7777");
  EXPECT_TRUE(cfg.extensions.empty());
  EXPECT_TRUE(logs.lines().empty());
}

// USERNAME and PASSWORD must both be set, and a name already present is not replaced. The JSON
// list is applied after the pair, with surrounding blanks allowed. It drops entries with an empty
// username or password, with one warning, skips names already present (bot, the second "a"), and
// appends the rest. The result is runner, bot, a, c. Both sources report only
// `users.system_users`.
TEST(EnvOverrides, SystemUsers) {
  config::Config cfg;
  cfg.users.system_users.push_back({"runner", "pw", std::nullopt});
  {
    // One of the pair alone does nothing and logs nothing.
    LogCapture logs;
    auto paths = apply_env_overrides(cfg, Environment({{"QUIL_USERS_SYSTEM_USERNAME", "solo"}}));
    EXPECT_TRUE(paths.empty());
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(cfg.users.system_users.size(), 1u);
  }
  {
    // An existing name is not added twice.
    auto paths = apply_env_overrides(
        cfg, Environment({{"QUIL_USERS_SYSTEM_USERNAME", "runner"}, {"QUIL_USERS_SYSTEM_PASSWORD", "other"}}));
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(cfg.users.system_users.size(), 1u);
    EXPECT_EQ(cfg.users.system_users[0].password, "pw");
  }
  LogCapture logs;
  auto paths = apply_env_overrides(
      cfg, Environment({{"QUIL_USERS_SYSTEM_USERNAME", "bot"},
                        {"QUIL_USERS_SYSTEM_PASSWORD", "secret"},
                        {"QUIL_USERS_SYSTEM_PUBLIC_KEY", "AAAA"},
                        {"QUIL_USERS_SYSTEM_USERS",
                         R"(  [{"username":"a","password":"1"},{"username":"b","password":""},)"
                         R"({"username":"bot","password":"2"},{"username":"a","password":"3"},)"
                         R"({"username":"c","password":"4","public_key":"K"}]  )"}}));
  EXPECT_EQ(paths, std::set<std::string>{"users.system_users"});
  ASSERT_EQ(cfg.users.system_users.size(), 4u);
  EXPECT_EQ(cfg.users.system_users[1].username, "bot");
  EXPECT_EQ(cfg.users.system_users[1].public_key, "AAAA");
  EXPECT_EQ(cfg.users.system_users[2].username, "a");
  EXPECT_EQ(cfg.users.system_users[2].password, "1");
  EXPECT_EQ(cfg.users.system_users[3].public_key, "K");
  auto warn = logs.matching("QUIL_USERS_SYSTEM_USERS: skipping entry with empty username or password");
  EXPECT_EQ(warn.size(), 1u);
}

TEST(EnvOverrides, SystemUsersJsonFailures) {
  // A JSON object instead of an array, an entry without a password, and text that is not JSON each
  // give one warning and add nothing.
  for (auto text : {R"({"username":"a","password":"1"})", "[{\"username\":\"a\"}]", "not json"}) {
    SCOPED_TRACE(text);
    config::Config cfg;
    LogCapture logs;
    auto paths = apply_env_overrides(cfg, Environment({{"QUIL_USERS_SYSTEM_USERS", text}}));
    EXPECT_TRUE(paths.empty());
    EXPECT_TRUE(cfg.users.system_users.empty());
    auto lines = logs.matching(" WARN tandemquill::config_registry: QUIL_USERS_SYSTEM_USERS: failed to parse JSON "
                               "array; ignoring error=");
    EXPECT_EQ(lines.size(), 1u);
  }
  // An empty array or blank text is a silent no-op and returns no paths.
  for (auto text : {"[]", "   "}) {
    config::Config cfg;
    LogCapture logs;
    EXPECT_TRUE(apply_env_overrides(cfg, Environment({{"QUIL_USERS_SYSTEM_USERS", text}})).empty());
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST(EnvOverrides, SeedSpacesSwitchSeedingOn) {
  config::Config cfg;
  // The space from the file keeps first place. The single-space group adds id-one and the JSON
  // list adds id-two. The blank id is skipped with an ERROR, and id-file is not added again.
  // Supplying spaces switches `seed.enabled` on and logs an INFO line.
  cfg.seed.spaces.push_back({"id-file", "From file", std::nullopt, std::nullopt});
  LogCapture logs;
  auto paths = apply_env_overrides(
      cfg, Environment({{"QUIL_SEED_SPACE_ID", "id-one"},
                        {"QUIL_SEED_SPACE_LABEL", "One"},
                        {"QUIL_SEED_SPACE_PUBLIC_ACCESS", "viewer"},
                        {"QUIL_SEED_SPACES", R"([{"id":"id-two","label":"Two","icon":"*"},{"id":" ","label":"x"},)"
                                             R"({"id":"id-file","label":"dup"}])"}}));
  EXPECT_EQ(paths, std::set<std::string>{"seed.spaces"});
  EXPECT_TRUE(cfg.seed.enabled);
  ASSERT_EQ(cfg.seed.spaces.size(), 3u);
  EXPECT_EQ(cfg.seed.spaces[0].label, "From file");
  EXPECT_EQ(cfg.seed.spaces[1].public_access, "viewer");
  EXPECT_EQ(cfg.seed.spaces[2].icon, "*");
  EXPECT_EQ(logs.matching(" ERROR tandemquill::config_registry: QUIL_SEED_SPACES: skipping entry with empty id or "
                          "label")
                .size(),
            1u);
  EXPECT_EQ(logs.matching(" INFO tandemquill::config_registry: config: enabling [seed] because seed spaces were "
                          "supplied via environment")
                .size(),
            1u);
}

TEST(EnvOverrides, SeedSpacesJsonFailureAddsNothing) {
  config::Config cfg;
  LogCapture logs;
  // A duplicate key inside one object fails the whole array, so nothing is seeded and
  // `seed.enabled` stays off.
  auto paths = apply_env_overrides(cfg, Environment({{"QUIL_SEED_SPACES", R"([{"id":"a","id":"b","label":"x"}])"}}));
  EXPECT_TRUE(paths.empty());
  EXPECT_FALSE(cfg.seed.enabled);
  EXPECT_EQ(logs.matching(" ERROR tandemquill::config_registry: QUIL_SEED_SPACES: failed to parse JSON array; NO "
                          "spaces will be seeded from the environment.")
                .size(),
            1u);
  // A blank id in the single-space group does nothing.
  EXPECT_TRUE(apply_env_overrides(cfg, Environment({{"QUIL_SEED_SPACE_ID", "  "}, {"QUIL_SEED_SPACE_LABEL", "x"}}))
                  .empty());
}

TEST(EnvOverrides, ExtensionVariables) {
  using config::TomlValue;
  config::Config cfg;
  // A name with a variable for a table that exists but is not a table is left untouched and its
  // variables are ignored.
  cfg.extensions["cluster"] = TomlValue{std::int64_t{5}};  // not a table: its variables are ignored
  auto paths = apply_env_overrides(cfg, Environment({
                                            {"QUIL_EXT_RATE_LIMIT_CONNECT_LIMIT", "50"},
                                            {"QUIL_EXT_WEBHOOK_URLS", R"(["https://a", "https://b"])"},
                                            {"QUIL_EXT_WEBHOOK_ENABLED", "yes"},
                                            {"QUIL_EXT_WEBHOOK_SECRET", "s3cr3t"},
                                            {"QUIL_EXT_WEBHOOK_BAD_JSON", "[1,"},
                                            {"QUIL_EXT_WEBHOOK_NULLS", "[null]"},
                                            {"QUIL_EXT_SCHEMA_VALIDATION_STRICT", "off"},
                                            {"QUIL_EXT_WEBHOOK", "ignored"},
                                            {"QUIL_EXT_DEMO_", "ignored"},
                                            {"QUIL_EXT_TEST_SUITE_X", ""},
                                            {"QUIL_EXT_CLUSTER_PEERS", "a"},
                                        }));
  EXPECT_TRUE(paths.empty());
  auto text = [](std::string s) { return TomlValue{std::move(s)}; };
  // Values are typed from their text: integers, a JSON array of strings, and booleans through the
  // env-bool rules. Invalid JSON and an array holding null stay plain text. Variables with no key
  // part, a trailing underscore, or the empty TEST_SUITE_X value leave no entry. Extension
  // overrides never appear in the returned paths.
  config::ExtensionsMap expected = {
      {"rate_limit", TomlValue{TomlValue::Table{{"connect_limit", TomlValue{std::int64_t{50}}}}}},
      {"webhook", TomlValue{TomlValue::Table{
                      {"urls", TomlValue{TomlValue::Array{text("https://a"), text("https://b")}}},
                      {"enabled", TomlValue{true}},
                      {"secret", text("s3cr3t")},
                      {"bad_json", text("[1,")},
                      {"nulls", text("[null]")},
                  }}},
      {"schema_validation", TomlValue{TomlValue::Table{{"strict", TomlValue{false}}}}},
      {"cluster", TomlValue{std::int64_t{5}}},
  };
  EXPECT_EQ(cfg.extensions, expected);
}

TEST(EnvOverrides, UnknownVariablesAreReportedWithSuggestions) {
  config::Config cfg;
  LogCapture logs;
  apply_env_overrides(cfg, Environment({
                               {"QUIL_SERVER_BND", "x"},
                               {"QUIL_CONFIG", "config.toml"},
                               {"QUIL_SNAPSHOTS_SNAPSHOT_INTERVAL_S", "5"},
                               {"QUIL_USERS_SYSTEM_WHATEVER", "x"},
                               {"QUIL_SEED_SPACEX", "x"},
                               {"QUIL_EXT_FOO_BAR", "x"},
                               {"OTHER", "x"},
                           }));
  std::vector<std::string> messages;
  for (auto& l : logs.matching(" WARN ")) messages.push_back(testing_support::after_target(l, "tandemquill::config_registry"));
  // Only unknown `QUIL_` names outside the system-user, seed-space and extension groups are
  // reported, sorted by name, with a suggestion when one is close enough. Other names such as
  // OTHER are not mentioned.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "config: environment variable `QUIL_CONFIG` is not read by this server and was IGNORED.",
                          "config: environment variable `QUIL_SERVER_BND` is not read by this server and was IGNORED "
                          "— did you mean `QUIL_SERVER_BIND`?",
                          "config: environment variable `QUIL_SNAPSHOTS_SNAPSHOT_INTERVAL_S` is not read by this "
                          "server and was IGNORED — did you mean `QUIL_SNAPSHOTS_MANUAL_MIN_INTERVAL_S`?",
                      }));
}

}  // namespace
}  // namespace tandemquill::config_registry
