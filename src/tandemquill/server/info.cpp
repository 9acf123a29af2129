#include "tandemquill/server/info.hpp"

#include <nlohmann/json.hpp>

#include "tandemquill/document/store.hpp"
#include "tandemquill/lib.hpp"
#include "tandemquill/metrics.hpp"
#include "tandemquill/types.hpp"
#include "tandemquill/version.hpp"

namespace tandemquill::server {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

Response json_response(int status, const json& body) { return Response::json(status, body.dump()); }

json health_body(const AppState& state) {
  std::size_t loaded = state.docs ? state.docs->loaded_count() : 0;
  return json{{"active_documents", loaded}, {"status", "ok"}, {"version", kVersion}};
}

json info_body(const AppState& state) {
  auto cfg = state.current_config();
  json methods = json::array();
  if (cfg->auth.enable_crypto_auth) methods.push_back("crypto");
  if (cfg->auth.enable_jwt_auth) methods.push_back("jwt");
  json body;
  body["access"] = {{"anonymous", config::to_text(cfg->access.anonymous)},
                    {"authenticated", config::to_text(cfg->access.authenticated)}};
  body["auth_methods"] = std::move(methods);
  body["email_configured"] = false;  // no mailer sends over SMTP in this build
  body["encryption"] = {{"default_mode", config::to_text(cfg->documents.default_encryption)},
                        {"minimum_mode", config::to_text(cfg->documents.minimum_encryption)}};
  body["invite_only"] = cfg->users.invite_only;
  body["messages_signer_pubkey"] = state.signing_key->public_key_b64url();
  body["name"] = cfg->server.name ? json(*cfg->server.name) : json(nullptr);
  body["protocol_version"] = kProtocolVersion;
  body["registration_allowed"] = cfg->users.registration_allowed;
  body["root_doc_id"] = types::kRootDocId;
  body["server_id"] = state.server_id;
  body["version"] = kVersion;
  return body;
}

json ice_body(const AppState& state) {
  json list = json::array();
  for (const auto& s : state.current_config()->server.ice_servers) {
    json entry;
    if (s.credential) entry["credential"] = *s.credential;
    entry["urls"] = json::array({s.urls});
    if (s.username) entry["username"] = *s.username;
    list.push_back(std::move(entry));
  }
  return json{{"iceServers", std::move(list)}};
}

json plugins_body(const AppState& state) {
  const auto& p = state.current_config()->plugins;
  return json{{"allow_unsafe_install", p.allow_unsafe_install},
              {"allow_user_install", p.allow_user_install},
              {"allowlist", p.allowlist},
              {"auto_update", config::to_text(p.auto_update)},
              {"registry_url", p.registry_url},
              {"require_review_on_cap_growth", p.require_review_on_cap_growth}};
}

}  // namespace

void register_info_routes(Router& router, const std::shared_ptr<AppState>& state) {
  router.add("GET", "/health", [state](Request&) -> asio::awaitable<Response> {
    co_return json_response(200, health_body(*state));
  });
  router.add("GET", "/readyz", [state](Request&) -> asio::awaitable<Response> {
    bool ok = false;
    {
      try {
        co_await state->db.run([](db::Conn& c) { c.scalar<std::int64_t>("SELECT 1"); });
        ok = true;
      } catch (const std::exception&) {
        // The readiness answer is the whole report; the error itself is not shown.
      }
    }
    co_return json_response(ok ? 200 : 503, json{{"checks", {{"database", ok ? "ok" : "error"}}},
                                                 {"status", ok ? "ready" : "unready"},
                                                 {"version", kVersion}});
  });
  router.add("GET", "/info", [state](Request&) -> asio::awaitable<Response> {
    co_return json_response(200, info_body(*state));
  });
  router.add("GET", "/ice-servers", [state](Request&) -> asio::awaitable<Response> {
    co_return json_response(200, ice_body(*state));
  });
  router.add("GET", "/plugins/policy", [state](Request&) -> asio::awaitable<Response> {
    co_return json_response(200, plugins_body(*state));
  });
}

void register_metrics_route(Router& router, const std::shared_ptr<AppState>& state, const std::string& path) {
  router.add("GET", path, [handle = state->metrics](Request&) -> asio::awaitable<Response> {
    if (!handle) co_return Response::json(404, R"({"error":"metrics disabled"})");
    auto r = Response::text(200, handle->render());
    r.headers.set("content-type", "text/plain; version=0.0.4");
    co_return r;
  });
}

}  // namespace tandemquill::server
