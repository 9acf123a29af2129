// The unauthenticated endpoints that describe the running server: liveness, readiness,
// capabilities, ICE servers, plug-in policy and the Prometheus scrape.
#pragma once

#include <memory>

#include "tandemquill/server/http.hpp"

namespace tandemquill {
struct AppState;
}

namespace tandemquill::server {

// GET /health, /readyz, /info, /ice-servers, /plugins/policy.
void register_info_routes(Router& router, const std::shared_ptr<AppState>& state);
// GET on `path` with the Prometheus text of the state's recorder (404 without one).
void register_metrics_route(Router& router, const std::shared_ptr<AppState>& state, const std::string& path);

}  // namespace tandemquill::server
