/*
 * Tests that `validate()` refuses bad `Config` values with an InvalidInput `ServerError` whose
 * payload is the refusal text. Each table case edits a default `Config` and compares what
 * `outcome()` returns. The rules run in a fixed order, so only the first broken rule is reported.
 * Warnings logged by earlier steps stay in the log even when a later rule refuses. The
 * `TANDEMQUILL_TEST` variable waives the exposed-bind CORS rule. `strict_config` turns Error-level
 * lint advisories into a refusal that is rebuilt and logged again on every call.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tandemquill/log_capture.hpp"
#include "tandemquill/config/validate.hpp"
#include "tandemquill/server_error.hpp"

namespace tandemquill::config {
namespace {

using config_registry::Environment;
using testing_support::LogCapture;

// "" when valid, else the refusal's message.
std::string outcome(const Config& cfg, const Environment& env = {}) {
  // Any exception other than `ServerError` escapes and fails the test. A wrong kind is recorded as
  // a failure, but the payload is still returned, so the message comparison runs too.
  try {
    validate(cfg, env);
    return "";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.kind(), ServerError::Kind::InvalidInput);
    return e.payload();
  }
}

// Each case starts from a default `Config` and changes only the fields under test. The "defaults"
// row therefore shows that an untouched `Config` passes.
TEST(ConfigValidate, Rules) {
  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
    std::string message;
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}, ""},
      {"broadcast capacity", [](auto& c) { c.server.broadcast_capacity = 0; }, "server.broadcast_capacity must be > 0"},
      {"first rule wins",
       [](auto& c) {
         // Both fields are broken, but only the broadcast_capacity message comes back. That pins
         // the check order: broadcast_capacity is checked before database.max_connections.
         c.server.broadcast_capacity = 0;
         c.database.max_connections = 0;
       },
       "server.broadcast_capacity must be > 0"},
      {"actor queue", [](auto& c) { c.server.actor_queue_capacity = 0; }, "server.actor_queue_capacity must be > 0"},
      {"token ttl zero", [](auto& c) { c.auth.jwt_token_ttl_secs = 0; }, "auth.jwt_token_ttl_secs must be > 0"},
      {"token ttl negative", [](auto& c) { c.auth.jwt_token_ttl_secs = -5; }, "auth.jwt_token_ttl_secs must be > 0"},
      {"crypto token ttl", [](auto& c) { c.auth.jwt_token_ttl_crypto_secs = 0; },
       "auth.jwt_token_ttl_crypto_secs must be > 0"},
      {"device session ttl", [](auto& c) { c.auth.device_session_ttl_secs = -1; },
       "auth.device_session_ttl_secs must be > 0"},
      {"challenge ttl", [](auto& c) { c.auth.challenge_ttl_secs = -1; }, "auth.challenge_ttl_secs must be > 0"},
      {"password length", [](auto& c) { c.auth.min_password_length = 0; }, "auth.min_password_length must be > 0"},
      {"flush interval", [](auto& c) { c.server.flush_interval_ms = 0; }, "server.flush_interval_ms must be > 0"},
      {"pool size", [](auto& c) { c.database.max_connections = 0; }, "database.max_connections must be > 0"},
      {"auth timeout", [](auto& c) { c.auth.auth_timeout_secs = 0; }, "auth.auth_timeout_secs must be > 0"},
      {"batch limit", [](auto& c) { c.server.update_batch_limit = 0; }, "server.update_batch_limit must be > 0"},
      {"jpg is accepted", [](auto& c) { c.uploads.thumbnails.default_format = "jpg"; }, ""},
      {"JPEG is not", [](auto& c) { c.uploads.thumbnails.default_format = "JPEG"; },
       "uploads.thumbnails.default_format must be one of auto|jpeg|png (got JPEG)"},
      {"webp is not", [](auto& c) { c.uploads.thumbnails.default_format = "webp"; },
       "uploads.thumbnails.default_format must be one of auto|jpeg|png (got webp)"},
      {"exposed without allowlist", [](auto& c) { c.server.bind = "0.0.0.0:7777"; },
       "refusing to start: server.bind = 0.0.0.0:7777 is non-loopback but server.cors_origins is empty. Either set "
       "an explicit allowlist (recommended) or opt in with `server.cors_allow_any = true`. (audit/19 F10)"},
      {"exposed with an allowlist",
       [](auto& c) {
         c.server.bind = "0.0.0.0:7777";
         c.server.cors_origins = {"https://a.example"};
       },
       ""},
      {"exposed with consent",
       [](auto& c) {
         c.server.bind = "0.0.0.0:7777";
         c.server.cors_allow_any = true;
       },
       ""},
      {"localhost", [](auto& c) { c.server.bind = "localhost:8080"; }, ""},
      {"ipv6 loopback", [](auto& c) { c.server.bind = "[::1]:7777"; }, ""},
      {"proxy CIDR", [](auto& c) { c.server.trusted_proxies = {"10.0.0.1", "10.0.0.0/8"}; },
       "server.trusted_proxies entry 10.0.0.0/8 is not a valid IP literal (CIDR not supported here; list each "
       "address)"},
      {"proxy with port", [](auto& c) { c.server.trusted_proxies = {"10.0.0.1:80"}; },
       "server.trusted_proxies entry 10.0.0.1:80 is not a valid IP literal (CIDR not supported here; list each "
       "address)"},
      {"proxy with brackets", [](auto& c) { c.server.trusted_proxies = {"[::1]"}; },
       "server.trusted_proxies entry [::1] is not a valid IP literal (CIDR not supported here; list each address)"},
      {"proxy padded", [](auto& c) { c.server.trusted_proxies = {" 10.0.0.1"}; },
       "server.trusted_proxies entry  10.0.0.1 is not a valid IP literal (CIDR not supported here; list each "
       "address)"},
      {"proxies valid", [](auto& c) { c.server.trusted_proxies = {"10.0.0.1", "::1", "fe80::1"}; }, ""},
      {"tls without files", [](auto& c) { c.server.tls.enabled = true; },
       "server.tls.enabled = true requires server.tls.cert_path"},
      {"tls without key",
       [](auto& c) {
         c.server.tls.enabled = true;
         c.server.tls.cert_path = "cert.pem";
       },
       "server.tls.enabled = true requires server.tls.key_path"},
      {"tls off ignores paths", [](auto& c) { c.server.tls.cert_path = ""; }, ""},
  };
  // Each case gets its own `LogCapture`, so warnings from one case cannot reach another's capture.
  // Streaming `c.name` labels the failing row.
  for (const auto& c : cases) {
    Config cfg;
    c.setup(cfg);
    LogCapture logs;
    EXPECT_EQ(outcome(cfg), c.message) << c.name;
  }
}

TEST(ConfigValidate, TestModeAllowsAnExposedBindWithoutAllowlist) {
  Config cfg;
  cfg.server.bind = "0.0.0.0:7777";
  LogCapture logs;
  // The variable only has to be present; an empty value still waives the allowlist rule. A value
  // that is not valid UTF-8 counts as unset, so the refusal returns.
  EXPECT_EQ(outcome(cfg, Environment({{"TANDEMQUILL_TEST", ""}})), "");
  EXPECT_NE(outcome(cfg, Environment({{"TANDEMQUILL_TEST", "\xff"}})), "");  // not Unicode: not set
}

TEST(ConfigValidate, Warnings) {
  struct Case {
    std::string secret;
    bool update_without_manifest;
    std::vector<std::string> lines;
  };
  const std::string update_line =
      "[update].enabled = true but [update].manifest_url is empty — the self-update loop will not start. Set it to "
      "the baton-published manifest.json URL.";
  // 31 characters warns and 32 does not, so 32 is the threshold. Secrets made only of spaces, or
  // empty, get no weak-secret line at all.
  const Case cases[] = {
      {std::string(31, 'x'), false,
       {"JWT secret is weak (31 chars). Use at least 32 random characters in production (e.g. `openssl rand -hex "
        "32`)."}},
      {std::string(32, 'x'), false, {}},
      {"   ", false, {}},
      {"", false, {}},
      {"bright-walrus-tapestry7", false, {}},
      {"bright-walrus-tapestry7", true, {update_line}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.auth.jwt_secret = c.secret;
    if (c.update_without_manifest) {
      cfg.update.enabled = true;
      // A manifest URL of blanks counts as empty, so the update warning fires just as it would for
      // "".
      cfg.update.manifest_url = "  ";
    }
    LogCapture logs;
    EXPECT_EQ(outcome(cfg), "");
    std::vector<std::string> got;
    // Only WARN lines from the config target are kept. `after_target` strips the log prefix so the
    // comparison sees the bare message.
    for (auto& l : logs.matching(" WARN tandemquill::config: "))
      got.push_back(testing_support::after_target(l, "tandemquill::config"));
    EXPECT_EQ(got, c.lines) << c.secret;
  }
}

// The weak-secret check runs before the TLS check, so its warning is logged once even though TLS
// then refuses. No anonymous-cannot-carry-presence line appears.
TEST(ConfigValidate, RefusalLogsOnlyWhatRanBefore) {
  Config cfg;
  cfg.auth.jwt_secret = "short";
  cfg.server.tls.enabled = true;
  cfg.access.anonymous = AnonymousLevel::observer;
  LogCapture logs;
  EXPECT_EQ(outcome(cfg), "server.tls.enabled = true requires server.tls.cert_path");
  EXPECT_EQ(logs.matching("JWT secret is weak (5 chars)").size(), 1u);
  EXPECT_TRUE(logs.matching("anonymous-cannot-carry-presence").empty());
}

TEST(ConfigValidate, StrictModeRefusesErrorAdvisories) {
  Config cfg;
  // A seeded space with "viewer" public access, closed registration and anonymous access off
  // yields the Error-level public-space-unreachable advisory. The default per-IP socket cap adds a
  // Warn-level cap advisory.
  cfg.seed.spaces = {{"00000000-1111-4000-8000-000000000001", "Home", "viewer", std::nullopt}};
  cfg.users.registration_allowed = false;
  const std::string rendered =
      "[public-space-unreachable] a seeded space grants public access, but registration is closed and anonymous "
      "access is off — no visitor can obtain any identity, so that public floor is unreachable. — FIX: set "
      "`[users].registration_allowed = true` (visitors register a soft identity and land on "
      "`[access].authenticated`), or set `[access].anonymous = \"observer\"`.";
  {
    LogCapture logs;
    // Without strict mode, the Error advisory is logged at ERROR and the cap advisory at WARN, but
    // `validate` still passes.
    EXPECT_EQ(outcome(cfg), "");  // logged, not refused
    EXPECT_EQ(logs.matching(" ERROR tandemquill::config_lint: config: " + rendered).size(), 1u);
    EXPECT_EQ(logs.matching(" WARN tandemquill::config_lint: config: [ws-cap-below-doc-cache-budget]").size(), 1u);
  }
  cfg.server.strict_config = true;
  LogCapture logs;
  // Only Error-level advisories count. The refusal says "1 config advisory" and lists just the
  // rendered unreachable advisory, on a new line indented by two spaces. The Warn-level cap
  // advisory is left out.
  EXPECT_EQ(outcome(cfg),
            "refusing to start: [server].strict_config is on and 1 config advisory is at Error level:\n  " + rendered);
  // Every call logs anew.
  EXPECT_EQ(outcome(cfg).empty(), false);
  // This capture began after `strict_config` was set and spans both refusing calls. Two lines show
  // that the advisory is logged once per call and not remembered between calls.
  EXPECT_EQ(logs.matching("[public-space-unreachable]").size(), 2u);
}

}  // namespace
}  // namespace tandemquill::config
