// The record rules of the TOML reader, checked through whole configuration texts.
#include <cmath>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tandemquill/config.hpp"

using namespace tandemquill::config;

namespace {

// Returns the `what()` text of a `ConfigError` thrown by `parse_config_toml`, or "<accepted>" when
// the text parses. Other exception types propagate.
std::string error_of(std::string_view text) {
  try {
    parse_config_toml(text);
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "<accepted>";
}

}  // namespace

// Sections and keys that no record declares are ignored rather than refused, and names compare
// case-sensitively, so `Server` and `Bind` are undeclared. An empty array for a record leaves
// every field at its default.
TEST(ConfigToml, TextsWithoutDeclaredValuesYieldTheDefaultTree) {
  const char* texts[] = {
      "",
      "# only a comment\n\n",
      "[access]\n",
      "[server]\n[server.tls]\n[metrics]\n[auth.lockout]\n[retention.inbox]\n",
      "[unknown]\n[unknown.deeper]\nx = [1, {a = 2}]\n",         // undeclared table with nested tables
      "[Server]\nbind = \"0.0.0.0:1\"\n",                          // letter case differs: undeclared
      "[server]\nBind = \"0.0.0.0:1\"\nstray = { a = 1 }\n",        // undeclared keys in a known section
      "[documents]\nauto_create_documents = true\ndefault_role = \"editor\"\n",
      "[retention.audit_log]\ninterval_s = 600\n",                 // not a key of that policy
      "[retention.thumbnails_cache]\nrepair_first = false\n",
      "access = []\n",                                             // array form with no elements
  };
  const Config defaults = Config::defaults();
  // The failing text is streamed into the assertion message so the case can be identified.
  for (const char* text : texts) EXPECT_EQ(parse_config_toml(text), defaults) << text;
}

// Each section is tried three ways: an empty header, an empty inline table and a datetime value.
// All three must yield the default tree.
TEST(ConfigToml, EverySectionIsDefaultWhenEmptyAbsentOrADatetime) {
  const char* sections[] = {"server", "auth",  "users",     "uploads", "database", "access",
                            "documents", "messages", "rpc", "snapshots", "audit", "retention",
                            "metrics", "email", "seed", "plugins", "update"};
  const Config defaults = Config::defaults();
  for (const char* s : sections) {
    EXPECT_EQ(parse_config_toml(std::string("[") + s + "]\n"), defaults) << s;
    EXPECT_EQ(parse_config_toml(std::string(s) + " = {}\n"), defaults) << s;
    // A datetime stands for a table holding only a key no record declares.
    EXPECT_EQ(parse_config_toml(std::string(s) + " = 1979-05-27T07:32:00Z\n"), defaults) << s;
  }
}

// Each case pairs a text with a predicate over the parsed `Config`, so one loop can check fields
// of different types.
TEST(ConfigToml, AcceptedValues) {
  struct Case {
    const char* text;
    std::function<bool(const Config&)> holds;
  };
  // An enumeration accepts a plain string, or a table with exactly one key whose value is an empty
  // table or empty array, including the dotted-header form `[access.creator]`.
  const Case cases[] = {
      // enumeration forms
      {"[access]\ncreator = \"editor\"\n", [](const Config& c) { return c.access.creator == CreatorRole::editor; }},
      {"[access]\ncreator = { editor = {} }\n", [](const Config& c) { return c.access.creator == CreatorRole::editor; }},
      {"[access]\ncreator = { editor = [] }\n", [](const Config& c) { return c.access.creator == CreatorRole::editor; }},
      {"[access.creator]\neditor = {}\n", [](const Config& c) { return c.access.creator == CreatorRole::editor; }},
      {"[access]\ncreator = \"default\"\n", [](const Config& c) { return c.access.creator == CreatorRole::default_; }},
      {"[access]\ncreator = { default = {} }\n", [](const Config& c) { return c.access.creator == CreatorRole::default_; }},
      {"[access]\nanonymous = \"observer\"\n",
       [](const Config& c) {
         // Setting `anonymous` leaves `anonymous_default` at `none`; the two fields are
         // independent.
         return c.access.anonymous == AnonymousLevel::observer && c.access.anonymous_default == AnonymousLevel::none;
       }},
      {"[database]\nbackend = \"postgresql\"\n",
       [](const Config& c) { return c.database.backend == DatabaseBackend::postgres && c.database.is_postgres(); }},
      {"[users]\nwho_can_invite = \"admin_or_above\"\n",
       [](const Config& c) { return c.users.who_can_invite == WhoCanInvite::admin_or_above; }},
      {"[plugins]\nauto_update = \"major\"\n", [](const Config& c) { return c.plugins.auto_update == AutoUpdatePolicy::major; }},
      {"[documents]\ndefault_encryption = \"e2e\"\n",
       [](const Config& c) { return c.documents.default_encryption == EncryptionMode::e2e; }},
      // records as arrays: declaration order, defaults after the end, extra elements ignored
      {"access = [\"observer\"]\n",
       [](const Config& c) {
         // A one-element array fills only the first declared field, `anonymous`, so the whole
         // record equals a default `AccessConfig` with that one change.
         AccessConfig want;
         want.anonymous = AnonymousLevel::observer;
         return c.access == want;
       }},
      {"access = [\"observer\", \"observer\", \"editor\", \"viewer\", true, \"extra\", 7]\n",
       [](const Config& c) {
         // Elements map to fields in declaration order: `anonymous`, `anonymous_default`,
         // `authenticated`, `creator`, `allow_user_top_level`. The trailing "extra" and 7 are
         // ignored without any type check.
         return c.access.anonymous == AnonymousLevel::observer &&
                c.access.anonymous_default == AnonymousLevel::observer &&
                c.access.authenticated == AuthenticatedLevel::editor && c.access.creator == CreatorRole::viewer &&
                c.access.allow_user_top_level;
       }},
      {"rpc = [false]\n",
       [](const Config& c) {
         RpcConfig want;
         want.enabled = false;
         return c.rpc == want;
       }},
      {"messages = [10, 20]\n",
       [](const Config& c) {
         // Two elements set `max_body_length` and `period_rollover_messages`; the third field
         // keeps its default of 2097152.
         return c.messages.max_body_length == 10 && c.messages.period_rollover_messages == 20 &&
                c.messages.period_rollover_bytes == 2097152;
       }},
      {"[retention]\ninbox = [true, 60, false, 7, -3]\n",
       [](const Config& c) { return c.retention.inbox.max_entries == 7 && c.retention.inbox.max_age_s == -3; }},
      {"users.system_users = [[\"svc\", \"pw\"]]\n",
       [](const Config& c) {
         // A two-element array is accepted for a system user, and the missing `public_key` is left
         // as `nullopt`.
         return c.users.system_users == std::vector<SystemUserConfig>{{"svc", "pw", std::nullopt}};
       }},
      {"seed.spaces = [[\"id1\", \"Label\"]]\n",
       [](const Config& c) { return c.seed.spaces == std::vector<SeedSpace>{{"id1", "Label", std::nullopt, std::nullopt}}; }},
      // integer ranges at their edges
      {"[server]\nmax_ws_connections_per_ip = 4294967295\n",
       [](const Config& c) { return c.server.max_ws_connections_per_ip == 4294967295U; }},
      {"[server]\nmax_ws_connections_per_ip = 0\n", [](const Config& c) { return c.server.max_ws_connections_per_ip == 0; }},
      {"[uploads.thumbnails]\ndefault_quality = 255\n",
       [](const Config& c) { return c.uploads.thumbnails.default_quality == 255; }},
      {"[documents]\nmax_size_bytes = 4294967296\n", [](const Config& c) { return c.documents.max_size_bytes == 4294967296ULL; }},
      {"[server]\nflush_interval_ms = 9223372036854775807\n",
       [](const Config& c) { return c.server.flush_interval_ms == 9223372036854775807ULL; }},
      {"[auth]\njwt_token_ttl_secs = -1\n", [](const Config& c) { return c.auth.jwt_token_ttl_secs == -1; }},
      {"[retention.inbox]\nmax_age_s = -5\n", [](const Config& c) { return c.retention.inbox.max_age_s == -5; }},
      {"[retention.doc_updates]\nbatch_size = 4294967295\n",
       [](const Config& c) { return c.retention.doc_updates.batch_size == 4294967295U; }},
      // the one float key takes floats and integers, narrowed to 32 bits
      {"[retention]\nthrottle_skip_factor = 1\n", [](const Config& c) { return c.retention.throttle_skip_factor == 1.0F; }},
      {"[retention]\nthrottle_skip_factor = -1.0\n", [](const Config& c) { return c.retention.throttle_skip_factor == -1.0F; }},
      {"[retention]\nthrottle_skip_factor = 0.1\n", [](const Config& c) { return c.retention.throttle_skip_factor == 0.1F; }},
      // optional texts: present means some, even when empty
      {"[server]\nname = \"\"\n", [](const Config& c) { return c.server.name == std::string(); }},
      // lists replace their defaults whole
      {"[uploads.thumbnails]\nallowed_sizes = []\neager_sizes = [256, 256]\n",
       [](const Config& c) {
         // An empty list clears the defaults, and the duplicate 256 is kept, so lists are taken
         // exactly as written.
         return c.uploads.thumbnails.allowed_sizes.empty() &&
                c.uploads.thumbnails.eager_sizes == std::vector<std::uint32_t>{256, 256};
       }},
      {"[server]\nice_servers = []\n", [](const Config& c) { return c.server.ice_servers.empty(); }},
      {"[[server.ice_servers]]\nurls = \"stun:a\"\n[[server.ice_servers]]\nurls = \"turn:b\"\nusername = \"u\"\ncredential = \"c\"\n",
       [](const Config& c) {
         // Array-of-tables entries keep their text order; the first server leaves `username` and
         // `credential` as `nullopt`.
         return c.server.ice_servers == std::vector<IceServerConfig>{{"stun:a", std::nullopt, std::nullopt},
                                                                     {"turn:b", "u", "c"}};
       }},
      // partly filled tables keep the defaults of the other keys
      {"[auth.lockout]\nthreshold = 3\n",
       [](const Config& c) {
         // Only `threshold` changes; the other lockout fields keep their defaults.
         LockoutConfig want;
         want.threshold = 3;
         return c.auth.lockout == want;
       }},
      {"[retention.password_reset_tokens]\n", [](const Config& c) { return c.retention.password_reset_tokens.interval_s == 1800; }},
      {"[server.tls]\nenabled = true\n",
       [](const Config& c) { return c.server.tls.enabled && c.server.tls.cert_path.empty() && c.server.tls.key_path.empty(); }},
      // a text of any of the four forms
      {"[server]\nbind = '0.0.0.0:1'\nclient_ip_header = \"\"\"x-real-ip\"\"\"\n",
       [](const Config& c) { return c.server.bind == "0.0.0.0:1" && c.server.client_ip_header == "x-real-ip"; }},
  };
  for (const auto& c : cases) {
    Config cfg;
    // `error_of` runs the parse again so that an unexpected refusal shows the reader's own
    // message.
    ASSERT_NO_THROW(cfg = parse_config_toml(c.text)) << c.text << error_of(c.text);
    EXPECT_TRUE(c.holds(cfg)) << c.text;
  }
}

TEST(ConfigToml, RefusedValuesNamePositionKeyAndCondition) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Array positions appear in the key path as `[n]`, for example `server.ice_servers[0]`, and
  // nested keys extend it as in `server.ice_servers[0].urls`.
  const Case cases[] = {
      {"[access]\ncreator = {}\n",
       "TOML parse error at line 2, column 11, key `access.creator`: wanted exactly 1 element, found 0 elements"},
      {"[access]\ncreator = { editor = {}, owner = {} }\n",
       "TOML parse error at line 2, column 11, key `access.creator`: wanted exactly 1 element, more than 1 element"},
      {"[access.creator]\neditor = {}\nowner = {}\n",
       "TOML parse error at line 1, column 1, key `access.creator`: wanted exactly 1 element, more than 1 element"},
      {"[access]\ncreator = { editor = 1 }\n",
       "TOML parse error at line 2, column 22, key `access.creator`: invalid type: integer `1`, expected an empty "
       "table or an empty array"},
      {"[access]\ncreator = 3\n",
       "TOML parse error at line 2, column 11, key `access.creator`: invalid type: integer `3`, expected string or table"},
      {"[access]\ncreator = \"Editor\"\n",
       "TOML parse error at line 2, column 11, key `access.creator`: unknown variant `Editor`, expected one of "
       "`owner`, `editor`, `viewer`, `observer`, `default`"},
      {"[access]\nanonymous = \"viewer\"\n",
       "TOML parse error at line 2, column 13, key `access.anonymous`: unknown variant `viewer`, expected `none` or "
       "`observer`"},
      {"[access]\nauthenticated = \"owner\"\n",
       "TOML parse error at line 2, column 17, key `access.authenticated`: unknown variant `owner`, expected one of "
       "`none`, `observer`, `viewer`, `editor`"},
      {"[database]\nbackend = \"Postgres\"\n",
       "TOML parse error at line 2, column 11, key `database.backend`: unknown variant `Postgres`, expected one of "
       "`sqlite`, `postgres`, `postgresql`"},
      {"[uploads]\nbackend = \"local \"\n",
       "TOML parse error at line 2, column 11, key `uploads.backend`: unknown variant `local `, expected `local` or `s3`"},
      {"access = \"viewer\"\n",
       "TOML parse error at line 1, column 10, key `access`: invalid type: string \"viewer\", expected struct AccessConfig"},
      {"[access]\nallow_user_top_level = \"true\"\n",
       "TOML parse error at line 2, column 24, key `access.allow_user_top_level`: invalid type: string \"true\", "
       "expected a boolean"},
      {"server.ice_servers = [[\"stun:a\", \"u\"]]\n",
       "TOML parse error at line 1, column 23, key `server.ice_servers[0]`: invalid length 2, expected struct "
       "IceServerConfig with 3 elements"},
      {"[[server.ice_servers]]\nusername = \"u\"\ncredential = \"c\"\n",
       "TOML parse error at line 1, column 1, key `server.ice_servers[0]`: missing field `urls`"},
      {"[[server.ice_servers]]\nurls = [\"stun:a\"]\n",
       "TOML parse error at line 2, column 8, key `server.ice_servers[0].urls`: invalid type: sequence, expected a "
       "string"},
      {"users.system_users = [[\"svc\"]]\n",
       "TOML parse error at line 1, column 23, key `users.system_users[0]`: invalid length 1, expected struct "
       "SystemUserConfig with 3 elements"},
      {"[[users.system_users]]\nusername = \"a\"\npublic_key = \"k\"\n",
       "TOML parse error at line 1, column 1, key `users.system_users[0]`: missing field `password`"},
      {"[[users.system_users]]\npublic_key = \"k\"\n",
       "TOML parse error at line 1, column 1, key `users.system_users[0]`: missing field `username`"},
      {"[users]\nsystem_users = { username = \"a\", password = \"b\" }\n",
       "TOML parse error at line 2, column 16, key `users.system_users`: invalid type: map, expected a sequence"},
      {"[[seed.spaces]]\nid = \"x\"\n", "TOML parse error at line 1, column 1, key `seed.spaces[0]`: missing field `label`"},
      {"[[seed.spaces]]\n", "TOML parse error at line 1, column 1, key `seed.spaces[0]`: missing field `id`"},
      {"seed.spaces = [1979-05-27]\n",
       "TOML parse error at line 1, column 16, key `seed.spaces[0]`: missing field `id`"},
      {"seed.spaces = [[\"x\"]]\n",
       "TOML parse error at line 1, column 16, key `seed.spaces[0]`: invalid length 1, expected struct SeedSpace "
       "with 4 elements"},
      {"[server]\nflush_interval_ms = -1\n",
       "TOML parse error at line 2, column 21, key `server.flush_interval_ms`: invalid value: integer `-1`, expected u64"},
      {"[server]\nmax_ws_connections_per_ip = 4294967296\n",
       "TOML parse error at line 2, column 29, key `server.max_ws_connections_per_ip`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"[uploads.thumbnails]\ndefault_quality = 256\n",
       "TOML parse error at line 2, column 19, key `uploads.thumbnails.default_quality`: invalid value: integer "
       "`256`, expected u8"},
      {"[rpc]\nmax_payload_bytes = 1.5\n",
       "TOML parse error at line 2, column 21, key `rpc.max_payload_bytes`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"[auth]\nmin_password_length = -1\n",
       "TOML parse error at line 2, column 23, key `auth.min_password_length`: invalid value: integer `-1`, expected u64"},
      {"[retention]\nthrottle_skip_factor = \"0.5\"\n",
       "TOML parse error at line 2, column 24, key `retention.throttle_skip_factor`: invalid type: string \"0.5\", "
       "expected f32"},
      {"[retention.audit_log]\nexempt_actor_user_ids = [1, 2]\n",
       "TOML parse error at line 2, column 26, key `retention.audit_log.exempt_actor_user_ids[0]`: invalid type: "
       "integer `1`, expected a string"},
      {"[server.tls]\ncert_path = 5\n",
       "TOML parse error at line 2, column 13, key `server.tls.cert_path`: invalid type: integer `5`, expected path "
       "string"},
      {"[plugins]\nallowlist = \"one\"\n",
       "TOML parse error at line 2, column 13, key `plugins.allowlist`: invalid type: string \"one\", expected a sequence"},
      {"extensions = 5\n",
       "TOML parse error at line 1, column 14, key `extensions`: invalid type: integer `5`, expected a map"},
      {"extensions = [{ a = 1 }]\n",
       "TOML parse error at line 1, column 14, key `extensions`: invalid type: sequence, expected a map"},
      // a key written twice
      {"[rpc]\nenabled = true\nenabled = false\n", "TOML parse error at line 3, column 11: duplicate key `enabled`"},
      {"[rpc]\n[rpc]\n", "TOML parse error at line 2, column 1: duplicate key `rpc`"},
      // non-finite floats anywhere, declared key or not
      {"[retention]\nthrottle_skip_factor = nan\n",
       "TOML parse error at line 2, column 24, key `retention.throttle_skip_factor`: invalid value: floating point "
       "`nan`, expected a finite number"},
      {"[extensions.x]\nv = [1.0, -inf]\n",
       "TOML parse error at line 2, column 11, key `extensions.x.v[1]`: invalid value: floating point `-inf`, "
       "expected a finite number"},
      {"stray = inf\n",
       "TOML parse error at line 1, column 9, key `stray`: invalid value: floating point `inf`, expected a finite number"},
  };
  // Messages are compared exactly, so any change to wording, column counting or key paths breaks
  // these cases.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// Keys are read in text order, not declaration order, so the first bad key in the text is the one
// reported, whichever field it is.
TEST(ConfigToml, KeysAreReadInTextOrderSoTheFirstBadKeyIsReported) {
  EXPECT_THAT(error_of("[server]\nupdate_batch_limit = \"x\"\nbind = 5\n"), testing::HasSubstr("update_batch_limit"));
  EXPECT_THAT(error_of("[server]\nbind = 5\nupdate_batch_limit = \"x\"\n"), testing::HasSubstr("server.bind"));
}

TEST(ConfigToml, SyntaxErrorsCarryThePosition) {
  EXPECT_THAT(error_of("[server\n"), testing::StartsWith("TOML parse error at line 1, column "));
  EXPECT_THAT(error_of("a = \"x\nb = 1\n"), testing::StartsWith("TOML parse error at line 1, column "));
}

// Extension tables are kept whole with their value kinds. Booleans stay booleans, integers are
// 64-bit, 5.0 stays a float, datetimes keep their text as `TomlDatetime`, and arrays may mix
// kinds. An empty `[extensions.other]` is kept as an empty table.
TEST(ConfigToml, ExtensionsAreKeptWholeWithTheirKinds) {
  Config c = parse_config_toml(
      "[extensions.search]\n"
      "enabled = true\nlimit = 5\nratio = 5.0\nwhen = 1979-05-27T07:32:00Z\nday = 1979-05-27\n"
      "tags = [\"a\", 1]\nnested = { z = 1, a = \"b\" }\n"
      "[extensions.other]\n");
  ASSERT_EQ(c.extensions.size(), 2U);
  const auto& t = std::get<TomlValue::Table>(c.extensions.at("search").v);
  EXPECT_EQ(t.at("enabled"), TomlValue{true});
  EXPECT_EQ(t.at("limit"), TomlValue{std::int64_t{5}});
  EXPECT_EQ(t.at("ratio"), TomlValue{5.0});
  EXPECT_EQ(t.at("when"), TomlValue{TomlDatetime{"1979-05-27T07:32:00Z"}});
  EXPECT_EQ(t.at("day"), TomlValue{TomlDatetime{"1979-05-27"}});
  EXPECT_EQ(t.at("tags"), (TomlValue{TomlValue::Array{TomlValue{std::string("a")}, TomlValue{std::int64_t{1}}}}));
  const auto& nested = std::get<TomlValue::Table>(t.at("nested").v);
  // Nested tables are ordered by key bytes, so `a` comes before `z` even though `z` was written
  // first.
  EXPECT_EQ(nested.begin()->first, "a");  // tables hold their keys in byte order
  EXPECT_EQ(std::get<TomlValue::Table>(c.extensions.at("other").v).size(), 0U);

  // An empty inline `extensions` table yields no entries.
  EXPECT_TRUE(parse_config_toml("extensions = {}\n").extensions.empty());
  // A datetime in place of the extensions table yields a single entry keyed
  // `$__toml_private_datetime`. Its value is held as a plain string, not as a `TomlDatetime`.
  Config dt = parse_config_toml("extensions = 1979-05-27\n");
  ASSERT_EQ(dt.extensions.size(), 1U);
  EXPECT_EQ(dt.extensions.at("$__toml_private_datetime"), TomlValue{std::string("1979-05-27")});
}
