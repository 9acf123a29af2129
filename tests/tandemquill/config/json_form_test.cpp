// The JSON form of the tree: what is written, what reads back, and what is refused.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tandemquill/config.hpp"

using namespace tandemquill::config;
using nlohmann::json;

namespace {

// Returns the ConfigError message from reading j, or "<accepted>" when reading succeeds; any other
// exception escapes and fails the calling test.
std::string read_error(const json& j) {
  try {
    Config::from_json_value(j);
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "<accepted>";
}

// A tree where every section differs from its default somewhere, lists and optionals included.
Config non_default_tree() {
  // Several values sit on type limits: 4294967295 is the largest u32, 255 is the largest u8 and
  // grace_s is the smallest i64, while jwt_token_ttl_secs is negative. system_users mixes the
  // array and table forms, and extensions holds a datetime, a time, a mixed array, nested tables
  // and an empty table.
  return parse_config_toml(R"(
[server]
bind = "0.0.0.0:9000"
db_path = "/var/lib/tq/data.db"
cors_origins = ["https://a.example", "https://b.example"]
max_ws_connections_per_ip = 4294967295
name = "quill"
trusted_proxies = ["10.0.0.1"]
[[server.ice_servers]]
urls = "stun:a"
[[server.ice_servers]]
urls = "turn:b"
username = "u"
[[server.ice_servers]]
urls = "turn:c"
username = "u"
credential = "c"
[server.tls]
enabled = true
cert_path = "c.pem"
key_path = "k.pem"
[auth]
jwt_secret = "s3cret"
jwt_token_ttl_secs = -5
[auth.pairing_token]
hour_limit = 0
[users]
who_can_invite = "any_authenticated"
system_users = [["svc", "pw"], { username = "bot", password = "x", public_key = "k" }]
[uploads]
backend = "s3"
allowed_mime_types = ["image/png"]
[uploads.s3]
bucket = "b"
[uploads.thumbnails]
default_quality = 255
allowed_sizes = []
[database]
url = "postgres://db/x"
backend = "postgresql"
max_connections = 0
[access]
anonymous = "observer"
creator = "default"
[documents]
minimum_encryption = "cse"
max_size_bytes = 18446744073
[messages]
fan_out_all_members = true
[rpc]
min_caller_role = "Admin"
[snapshots]
retention_mode = "flat"
[audit]
retention_days = 0
[retention]
throttle_skip_factor = 0.1
[retention.audit_log]
exempt_event_types = ["login"]
[retention.inbox]
max_age_s = -1
[retention.documents_lifecycle]
enabled = true
grace_s = -9223372036854775808
[metrics]
path = "/m"
[email]
reply_to = "r@example.com"
[seed]
enabled = true
[[seed.spaces]]
id = "0190c7d4-0000-7000-8000-000000000001"
label = "Team"
public_access = "viewer"
[[seed.spaces]]
id = "2"
label = ""
icon = ""
[plugins]
auto_update = "off"
[update]
manifest_url = "https://updates.example/manifest.json"
[extensions.search]
enabled = true
limit = 5
ratio = 5.0
when = 1979-05-27T07:32:00.5+01:00
time = 07:32:00
tags = ["a", 1, [true]]
nested = { z = { deep = 1 }, a = "b" }
[extensions.empty]
)");
}

}  // namespace

TEST(ConfigJson, DefaultTreeForm) {
  json j = Config::defaults().to_json_value();
  ASSERT_TRUE(j.is_object());
  std::vector<std::string> keys;
  // nlohmann::json keeps object members sorted by key, so the expected list is alphabetical.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"access", "audit", "auth", "database", "documents", "email", "extensions",
                                            "messages", "metrics", "plugins", "retention", "rpc", "seed", "server",
                                            "snapshots", "update", "uploads", "users"}));
  // Pins every rpc default value, not only the set of keys.
  json rpc = json::parse(R"({"dedupe_cache_per_session": 1024, "default_deadline_ms": 30000, "enabled": true,
      "inactivity_ms": 30000, "max_deadline_ms": 300000, "max_inflight_per_runner": 256,
      "max_inflight_per_session": 64, "max_inflight_total": 8192, "max_payload_bytes": 262144,
      "min_caller_role": "viewer"})");
  EXPECT_EQ(j["rpc"], rpc);
  // Numbers in rpc must come out as unsigned JSON integers, not as signed ones with the same
  // value.
  for (auto& [k, v] : j["rpc"].items()) {
    if (v.is_number()) {
      EXPECT_TRUE(v.is_number_unsigned()) << k;
    }
  }
  // Unset top-level optionals are written as explicit nulls, unlike the ice server members checked
  // below.
  EXPECT_TRUE(j["database"]["url"].is_null());
  EXPECT_TRUE(j["database"]["backend"].is_null());
  EXPECT_TRUE(j["server"]["name"].is_null());
  // The defaults hold one ice server, a stun: URL ending in port 19302.
  EXPECT_EQ(j["server"]["ice_servers"].size(), 1U);
  EXPECT_EQ(j["server"]["ice_servers"][0].size(), 1U);  // only `urls`: absent members are left out
  EXPECT_THAT(j["server"]["ice_servers"][0]["urls"].get<std::string>(), testing::StartsWith("stun:"));
  EXPECT_THAT(j["server"]["ice_servers"][0]["urls"].get<std::string>(), testing::EndsWith(":19302"));
  // 0.5 is exact in binary, so the float default compares equal to json(0.5).
  EXPECT_EQ(j["retention"]["throttle_skip_factor"], json(0.5));
  EXPECT_EQ(j["access"]["creator"], "owner");
  EXPECT_EQ(j["extensions"], json::object());
  EXPECT_TRUE(j["auth"]["jwt_token_ttl_secs"].is_number_unsigned());  // signed keys are negative-only signed
}

TEST(ConfigJson, EnumerationsAndOptionalMembersAsWritten) {
  Config c = non_default_tree();
  json j = c.to_json_value();
  EXPECT_EQ(j["database"]["backend"], "postgres");  // read as "postgresql", written by its name
  EXPECT_EQ(j["access"]["creator"], "default");
  EXPECT_EQ(j["documents"]["minimum_encryption"], "cse");
  EXPECT_EQ(j["uploads"]["backend"], "s3");
  EXPECT_EQ(j["users"]["who_can_invite"], "any_authenticated");
  EXPECT_EQ(j["plugins"]["auto_update"], "off");
  const json& ice = j["server"]["ice_servers"];
  EXPECT_EQ(ice[1], json::parse(R"({"urls": "turn:b", "username": "u"})"));
  EXPECT_EQ(ice[2], json::parse(R"({"urls": "turn:c", "username": "u", "credential": "c"})"));
  // A negative value has to be written signed; compare the default, which comes out unsigned.
  EXPECT_TRUE(j["auth"]["jwt_token_ttl_secs"].is_number_integer() && !j["auth"]["jwt_token_ttl_secs"].is_number_unsigned());
  // A TOML datetime is written as an object with one private key holding its text, with the
  // fractional seconds and offset kept.
  EXPECT_EQ(j["extensions"]["search"]["when"], json::parse(R"({"$__toml_private_datetime": "1979-05-27T07:32:00.5+01:00"})"));
  // ratio = 5.0 stays a float and limit = 5 stays an integer, even though the values are equal.
  EXPECT_TRUE(j["extensions"]["search"]["ratio"].is_number_float());
  EXPECT_TRUE(j["extensions"]["search"]["limit"].is_number_integer());
  // The array form ["svc", "pw"] gives no public key, which is written as null.
  EXPECT_TRUE(j["users"]["system_users"][0]["public_key"].is_null());
}

// Each tree must survive three paths: JSON value back to Config, Config back to the same JSON, and
// JSON through dumped text.
TEST(ConfigJson, RoundTripsDefaultAndNonDefaultTrees) {
  for (const Config& c : {Config::defaults(), non_default_tree()}) {
    json j = c.to_json_value();
    Config back = Config::from_json_value(j);
    EXPECT_EQ(back, c);
    EXPECT_EQ(back.to_json_value(), j);
    // The dumped text reads back the same way runtime configuration stores it.
    EXPECT_EQ(Config::from_json_value(json::parse(j.dump())), c);
  }
}

TEST(ConfigJson, EmptyObjectOrArrayReadsAsTheDefaultTree) {
  EXPECT_EQ(Config::from_json_value(json::object()), Config::defaults());
  EXPECT_EQ(Config::from_json_value(json::array()), Config::defaults());
  // Array form: position 9 is `rpc`; later sections keep their defaults.
  json arr = json::array();
  // Eight empty objects fill the positions before rpc, and a short array leaves every later
  // section at its default.
  for (int i = 0; i < 8; ++i) arr.push_back(json::object());
  arr.push_back(json::parse(R"({"max_inflight_total": 10})"));
  Config c = Config::from_json_value(arr);
  // Only the named field changes inside rpc; max_payload_bytes keeps its default of 262144.
  EXPECT_EQ(c.rpc.max_inflight_total, 10U);
  EXPECT_EQ(c.rpc.max_payload_bytes, 262144U);
  // A member that names no section is skipped whatever it holds.
  EXPECT_EQ(Config::from_json_value(json::parse(R"({"Server": null, "sever": [1, 2]})")), Config::defaults());
}

TEST(ConfigJson, ReaderRefusals) {
  struct Case {
    const char* json_text;
    const char* message;
  };
  // Worked limits: 19 elements is one more than the 18 sections, 4294967296 is one above u32, 256
  // is one above u8 and 9223372036854775808 is one above i64. 18446744073709551615 in extensions
  // is out of range for a signed 64-bit integer. Variant names are case-sensitive, and the map
  // form of an enumeration needs exactly one key whose value is null.
  const Case cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct Config"},
      {R"([{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}])", "invalid length 19, expected fewer elements in array"},
      {R"({"server": null})", "invalid type: null, expected struct ServerConfig"},
      {R"({"server": {"bind": null}})", "invalid type: null, expected a string"},
      {R"({"server": {"db_path": 1}})", "invalid type: integer `1`, expected path string"},
      {R"({"server": {"flush_interval_ms": 5.0}})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"server": {"flush_interval_ms": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"server": {"flush_interval_ms": "100"}})", "invalid type: string \"100\", expected u64"},
      {R"({"server": {"max_ws_connections_per_ip": 4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"server": {"cors_allow_any": "true"}})", "invalid type: string \"true\", expected a boolean"},
      {R"({"server": {"cors_origins": "a"}})", "invalid type: string \"a\", expected a sequence"},
      {R"({"server": {"bind": 1, "actor_queue_capacity": "x"}})", "invalid type: string \"x\", expected u64"},
      {R"({"server": {"ice_servers": [{"urls": ["a"]}]}})", "invalid type: sequence, expected a string"},
      {R"({"server": {"ice_servers": [["stun:a", null]]}})", "invalid length 2, expected struct IceServerConfig with 3 elements"},
      {R"({"server": {"tls": [true, "a", "b", "c"]}})", "invalid length 4, expected fewer elements in array"},
      {R"({"uploads": {"thumbnails": {"default_quality": 256}}})", "invalid value: integer `256`, expected u8"},
      {R"({"auth": {"jwt_token_ttl_secs": 9223372036854775808}})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"retention": {"throttle_skip_factor": "x"}})", "invalid type: string \"x\", expected f32"},
      {R"({"retention": {"throttle_skip_factor": null}})", "invalid type: null, expected f32"},
      {R"({"rpc": {"max_inflight_total": 10.5}})", "invalid type: floating point `10.5`, expected u64"},
      {R"({"rpc": {"max_inflight_total": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"database": {"backend": "Postgres"}})",
       "unknown variant `Postgres`, expected one of `sqlite`, `postgres`, `postgresql`"},
      {R"({"database": {"backend": {"sqlite": 1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"database": {"backend": {}}})", "invalid value: map, expected map with a single key"},
      {R"({"database": {"backend": 1}})", "invalid type: integer `1`, expected string or map"},
      {R"({"database": {"backend": {"mysql": 1}}})", "unknown variant `mysql`, expected one of `sqlite`, `postgres`, `postgresql`"},
      {R"({"access": {"anonymous": "viewer"}})", "unknown variant `viewer`, expected `none` or `observer`"},
      {R"({"access": {"anonymous": null}})", "invalid type: null, expected string or map"},
      {R"({"users": {"who_can_invite": {"admin_or_above": 1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"users": {"who_can_invite": {}}})", "invalid value: map, expected map with a single key"},
      {R"({"users": {"who_can_invite": {"admin_or_above": null, "system_only": null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"users": {"who_can_invite": 3}})", "invalid type: integer `3`, expected string or map"},
      {R"({"users": {"who_can_invite": "Admin_or_above"}})",
       "unknown variant `Admin_or_above`, expected one of `system_only`, `admin_or_above`, `any_authenticated`"},
      {R"({"users": {"system_users": [{"username": "a", "password": "b"}, {"password": "c"}]}})", "missing field `username`"},
      {R"({"users": {"system_users": [{"username": "a", "public_key": "k"}]}})", "missing field `password`"},
      {R"({"users": {"system_users": [{}]}})", "missing field `username`"},
      {R"({"seed": {"spaces": [{}]}})", "missing field `id`"},
      {R"({"seed": {"spaces": [["a"]]}})", "invalid length 1, expected struct SeedSpace with 4 elements"},
      {R"({"extensions": []})", "invalid type: sequence, expected a map"},
      {R"({"extensions": {"a": {"b": [null]}}})", "invalid type: null, expected any valid TOML value"},
      {R"({"extensions": {"a": 18446744073709551615}})", "u64 value was too large"},
      // sections are met in key order: the first bad one by bytes is reported
      {R"({"users": {"who_can_invite": 3}, "access": {"creator": 1}})", "invalid type: integer `1`, expected string or map"},
  };
  // Inputs go through json::parse, whose objects iterate in sorted key order. In the bind case
  // "actor_queue_capacity" sorts first, so its error is the one reported.
  for (const auto& c : cases) EXPECT_EQ(read_error(json::parse(c.json_text)), c.message) << c.json_text;
}

TEST(ConfigJson, AcceptedReaderForms) {
  // A unit variant may be a bare string or a one-key map to null, and postgresql is read as
  // postgres.
  json who = json::parse(R"({"users": {"who_can_invite": {"admin_or_above": null}}})");
  EXPECT_EQ(Config::from_json_value(who).users.who_can_invite, WhoCanInvite::admin_or_above);
  EXPECT_EQ(enum_from_json_value<WhoCanInvite>(json("admin_or_above")), WhoCanInvite::admin_or_above);
  EXPECT_EQ(enum_from_json_str<DatabaseBackend>("postgresql"), DatabaseBackend::postgres);
  EXPECT_EQ(enum_from_json_value<DatabaseBackend>(json::parse(R"({"sqlite": null})")), DatabaseBackend::sqlite);

  // Array forms fill fields by position, and nulls clear optionals. The integer 1 is accepted
  // where a float is expected. access given as a one-element array sets anonymous, while creator
  // keeps its default.
  Config c = Config::from_json_value(json::parse(R"({"rpc": {"max_inflight_total": 10},
      "server": {"name": null, "ice_servers": [["stun:x", null, null]]},
      "database": {"backend": null, "url": "sqlite://x"},
      "auth": {"jwt_token_ttl_secs": -5},
      "retention": {"throttle_skip_factor": 1},
      "access": ["observer"]})"));
  EXPECT_EQ(c.rpc.max_inflight_total, 10U);
  EXPECT_EQ(c.rpc.max_payload_bytes, 262144U);
  EXPECT_FALSE(c.server.name.has_value());
  EXPECT_EQ(c.server.ice_servers, (std::vector<IceServerConfig>{{"stun:x", std::nullopt, std::nullopt}}));
  EXPECT_FALSE(c.database.backend.has_value());
  EXPECT_EQ(c.auth.jwt_token_ttl_secs, -5);
  EXPECT_EQ(c.retention.throttle_skip_factor, 1.0F);
  EXPECT_EQ(c.access.anonymous, AnonymousLevel::observer);
  EXPECT_EQ(c.access.creator, CreatorRole::owner);

  // IceServerConfig also reads the object form, where missing members become nullopt.
  EXPECT_EQ(IceServerConfig::from_json_value(json::parse(R"({"urls": "stun:y", "username": "u"})")),
            (IceServerConfig{"stun:y", "u", std::nullopt}));
  // The object form skips undeclared keys such as x, and a two-element array leaves public_key
  // unset.
  EXPECT_EQ(deserialize_system_users_json(json::parse(R"([["a", "b"], {"username": "c", "password": "d", "x": 1}])")),
            (std::vector<SystemUserConfig>{{"a", "b", std::nullopt}, {"c", "d", std::nullopt}}));
  // Seed spaces need only id and label; the other two positions default to nullopt.
  EXPECT_EQ(deserialize_seed_spaces_json(json::parse(R"([["id", "L"]])")),
            (std::vector<SeedSpace>{{"id", "L", std::nullopt, std::nullopt}}));
  EXPECT_EQ(deserialize_ice_servers_json(json::array()), std::vector<IceServerConfig>{});
  // An empty array reads a record with only defaults.
  EXPECT_EQ(Config::from_json_value(json::parse(R"({"auth": {"lockout": []}})")).auth.lockout, LockoutConfig{});
}

// NaN and infinity have no JSON number form, so they are written as null. Null is then refused on
// read rather than becoming some other value.
TEST(ConfigJson, WhatCannotRoundTripFailsInsteadOfChanging) {
  Config nan_factor;
  nan_factor.retention.throttle_skip_factor = std::numeric_limits<float>::quiet_NaN();
  json j = nan_factor.to_json_value();
  EXPECT_TRUE(j["retention"]["throttle_skip_factor"].is_null());
  EXPECT_EQ(read_error(j), "invalid type: null, expected f32");

  Config nan_ext;
  nan_ext.extensions["x"] = TomlValue{std::numeric_limits<double>::infinity()};
  json e = nan_ext.to_json_value();
  EXPECT_TRUE(e["extensions"]["x"].is_null());
  EXPECT_EQ(read_error(e), "invalid type: null, expected any valid TOML value");

  Config bad_path;
  // The byte 0xff never occurs in UTF-8, so writing this path must throw; reaching the next line
  // means the path was written.
  bad_path.server.db_path = "data\xff.db";
  try {
    (void)bad_path.to_json_value();
    ADD_FAILURE() << "a path that is not UTF-8 was written";
  } catch (const ConfigError& err) {
    EXPECT_STREQ(err.what(), "path contains invalid UTF-8 characters");
  }
}

TEST(ConfigJson, ExtensionNumbersKeepTheirKind) {
  // Integer literals read as int64 and literals with a decimal point read as double, so 5 and 5.0
  // stay different.
  Config c = Config::from_json_value(json::parse(R"({"extensions": {"i": 5, "f": 5.0, "n": -3}})"));
  EXPECT_EQ(c.extensions.at("i"), TomlValue{std::int64_t{5}});
  EXPECT_EQ(c.extensions.at("f"), TomlValue{5.0});
  EXPECT_EQ(c.extensions.at("n"), TomlValue{std::int64_t{-3}});
  // The private datetime key is parsed on read, so text that is not a datetime is refused.
  EXPECT_EQ(read_error(json::parse(R"({"extensions": {"d": {"$__toml_private_datetime": "not a date"}}})")),
            "invalid value: string \"not a date\", expected a TOML datetime");
}

TEST(ConfigJsonText, ListsFromTextReportPositions) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Duplicate keys are caught in the text itself; a json object value could not hold them.
  const Case users[] = {
      {R"([{"username": "a", "username": "b", "password": "x"}])", "duplicate field `username` at line 1 column 29"},
      {"[\n  {\"username\": \"a\"}\n]", "missing field `password` at line 2 column 19"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {R"([{"username": "a", "password": "b"}] x)", "trailing characters at line 1 column 38"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"([{"username": 5, "password": "b"}])", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"([["a", "b", null, 4]])", "invalid length 4, expected fewer elements in array at line 1 column 20"},
      {R"([{"username": "a", "password": "b", "extra": {"x": [1,]}}])", "trailing comma at line 1 column 55"},
  };
  // Every text must throw ConfigError, and ADD_FAILURE flags any that is accepted.
  for (const auto& c : users) {
    try {
      parse_system_users_json(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
  try {
    // Seed spaces reject duplicate keys too; only the message prefix is pinned.
    parse_seed_spaces_json(R"([{"id": "x", "label": "L", "id": "y"}])");
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("duplicate field `id` at line 1 column "));
  }

  // Keys are read in text order; undeclared keys are parsed and skipped; escapes decode.
  EXPECT_EQ(parse_system_users_json(" [ {\"password\": \"p\\u00e9\\ud83d\\ude00\", \"note\": {\"a\": [1, 2.5e3, null]},"
                                    " \"username\": \"u\"} ] "),
            (std::vector<SystemUserConfig>{{"u", "p\xc3\xa9\xf0\x9f\x98\x80", std::nullopt}}));
  // The four array positions are id, label, public_access and icon, so a null third entry leaves
  // public_access unset.
  EXPECT_EQ(parse_seed_spaces_json(R"([["a", "b", null, "i"], {"id": "c", "label": "d", "public_access": "viewer"}])"),
            (std::vector<SeedSpace>{{"a", "b", std::nullopt, "i"}, {"c", "d", "viewer", std::nullopt}}));

  // 200 unclosed brackets must end in ConfigError and not in any other exception.
  std::string deep(200, '[');
  EXPECT_THROW(parse_seed_spaces_json(deep), ConfigError);
}
