/*
 * Checks a finished Config one rule after another and throws at the first rule that fails, so
 * later rules are never reached. The order is: zero and range checks, the thumbnail format, two
 * warnings that never refuse, the CORS rule for exposed listeners, the proxy addresses, and the
 * TLS paths. The advisories from config_lint come last. They are always logged, and in strict mode
 * any advisory at Error level also refuses the configuration.
 */
#include "tandemquill/config/validate.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "tandemquill/config_lint.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/server_error.hpp"

namespace tandemquill::config {
namespace {

constexpr std::string_view kTarget = "tandemquill::config";
constexpr std::string_view kDefaultJwtSecret = "bright-walrus-tapestry7";

// Every failed rule leaves through this throw, which is why validation stops at the first failure.
[[noreturn]] void refuse(std::string message) { throw ServerError::invalid_input(std::move(message)); }

// Text made only of Unicode white space, such as "  ", counts as blank just like "".
bool blank(std::string_view s) { return config_registry::trim_unicode(s).empty(); }

bool is_ip_literal(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

void validate(const Config& cfg, const config_registry::Environment& env) {
  const auto& server = cfg.server;
  const auto& auth = cfg.auth;
  // These checks reject only 0 for the unsigned counts and only values at or below 0 for the
  // signed lifetimes; no upper bound is enforced here.
  if (server.broadcast_capacity == 0) refuse("server.broadcast_capacity must be > 0");
  if (server.actor_queue_capacity == 0) refuse("server.actor_queue_capacity must be > 0");
  if (auth.jwt_token_ttl_secs <= 0) refuse("auth.jwt_token_ttl_secs must be > 0");
  // A zero or negative lifetime would mint tokens and sessions that are dead on arrival.
  if (auth.jwt_token_ttl_crypto_secs <= 0) refuse("auth.jwt_token_ttl_crypto_secs must be > 0");
  if (auth.device_session_ttl_secs <= 0) refuse("auth.device_session_ttl_secs must be > 0");
  if (auth.challenge_ttl_secs <= 0) refuse("auth.challenge_ttl_secs must be > 0");
  if (auth.min_password_length == 0) refuse("auth.min_password_length must be > 0");
  if (server.flush_interval_ms == 0) refuse("server.flush_interval_ms must be > 0");
  if (cfg.database.max_connections == 0) refuse("database.max_connections must be > 0");
  if (auth.auth_timeout_secs == 0) refuse("auth.auth_timeout_secs must be > 0");
  if (server.update_batch_limit == 0) refuse("server.update_batch_limit must be > 0");

  const std::string& format = cfg.uploads.thumbnails.default_format;
  // Matching is case-sensitive, so "PNG" is refused, and "jpg" passes even though the message
  // lists only jpeg.
  if (format != "auto" && format != "jpeg" && format != "jpg" && format != "png")
    refuse(fmt::format("uploads.thumbnails.default_format must be one of auto|jpeg|png (got {})", format));

  const std::string& secret = auth.jwt_secret;
  // Warns only for a non-blank secret that differs from the built-in default and is under 32
  // bytes; for example, a 20-character secret logs "(20 chars)". The size counts bytes, not
  // characters.
  if (secret != kDefaultJwtSecret && !blank(secret) && secret.size() < 32)
    log::warn(kTarget, fmt::format("JWT secret is weak ({} chars). Use at least 32 random characters in production "
                                   "(e.g. `openssl rand -hex 32`).",
                                   secret.size()));

  // Only a warning: the configuration is still accepted.
  if (cfg.update.enabled && blank(cfg.update.manifest_url))
    log::warn(kTarget,
              "[update].enabled = true but [update].manifest_url is empty — the self-update loop will not start. Set "
              "it to the baton-published manifest.json URL.");

  // TANDEMQUILL_TEST waives the refusal whenever it is set to any UTF-8 value, even an empty one
  // or "0"; a non-UTF-8 value counts as unset.
  if (!config_lint::is_loopback_bind(server.bind) && server.cors_origins.empty() && !server.cors_allow_any &&
      !env.get_unicode("TANDEMQUILL_TEST"))
    refuse(fmt::format("refusing to start: server.bind = {} is non-loopback but server.cors_origins is empty. Either "
                       "set an explicit allowlist (recommended) or opt in with `server.cors_allow_any = true`. "
                       "(audit/19 F10)",
                       server.bind));

  for (const auto& proxy : server.trusted_proxies)
    if (!is_ip_literal(proxy))
      refuse(fmt::format(
          "server.trusted_proxies entry {} is not a valid IP literal (CIDR not supported here; list each address)",
          proxy));

  // Only the paths being empty is checked here, not whether the files exist.
  if (server.tls.enabled) {
    if (server.tls.cert_path.empty()) refuse("server.tls.enabled = true requires server.tls.cert_path");
    if (server.tls.key_path.empty()) refuse("server.tls.enabled = true requires server.tls.key_path");
  }

  // Advisories are logged before the strict check, so a refused start still shows every advisory,
  // Warn ones included.
  const auto advisories = config_lint::config_advisories(cfg);
  config_lint::log_config_advisories(advisories);
  if (server.strict_config) {
    std::vector<config_lint::ConfigAdvisory> errors;
    std::copy_if(advisories.begin(), advisories.end(), std::back_inserter(errors),
                 [](const auto& a) { return a.level == config_lint::AdvisoryLevel::Error; });
    if (!errors.empty()) {
      std::string list;
      // Each rendered Error advisory goes on its own indented line; two errors produce "2 config
      // advisories are".
      for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i) list += "\n  ";
        list += errors[i].render();
      }
      refuse(fmt::format("refusing to start: [server].strict_config is on and {} config advisor{} at Error level:\n  {}",
                         errors.size(), errors.size() == 1 ? "y is" : "ies are", list));
    }
  }
}

// Takes a fresh snapshot of the process environment on every call.
void validate(const Config& cfg) { validate(cfg, config_registry::Environment::from_process()); }

}  // namespace tandemquill::config
