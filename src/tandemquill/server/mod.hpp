// The route table of the server and the HTTP service around it (layer settings fixed at
// start-up: CORS, body limit, client address, on_request hooks).
//
// A subsystem adds its routes with a function of the RouteSet shape and one line in
// route_sets() (server/mod.cpp); the build calls each once with the shared state.
#pragma once

#include <memory>
#include <vector>

#include "tandemquill/server/http.hpp"

namespace tandemquill {
struct AppState;
}

namespace tandemquill::server {

struct HttpService;

using RouteSet = void (*)(Router& router, const std::shared_ptr<AppState>& state);

// The subsystems' route functions, in registration order.
const std::vector<RouteSet>& route_sets();

// Fixed routes, the metrics path when enabled, then each extension's routes. Throws
// ServerError::internal when two of them clash.
std::shared_ptr<Router> build_router(const std::shared_ptr<AppState>& state);

// The router and the layer settings taken from the configuration.
std::shared_ptr<HttpService> build_http_service(const std::shared_ptr<AppState>& state);

}  // namespace tandemquill::server
