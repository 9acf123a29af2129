/*
 * Assembles the server's route table and the HTTP service settings from the application state.
 * build_router calls each route set from route_sets() in order, adds the metrics route when
 * enabled, then merges each extension's extra routes. build_http_service wraps that router with
 * CORS, body limit, hooks, thread count and client-address lookup, all read from one configuration
 * fetched at the start.
 */
#include "tandemquill/server/mod.hpp"

#include <stdexcept>
#include <thread>

#include "tandemquill/extension.hpp"
#include "tandemquill/lib.hpp"
#include "tandemquill/server/info.hpp"
#include "tandemquill/server/listener.hpp"
#include "tandemquill/server/realtime.hpp"
#include "tandemquill/server/shared.hpp"
#include "tandemquill/server_error.hpp"

namespace tandemquill::server {

const std::vector<RouteSet>& route_sets() {
  static const std::vector<RouteSet> sets = {
      &register_info_routes,
      &register_realtime_routes,
  };
  return sets;
}

std::shared_ptr<Router> build_router(const std::shared_ptr<AppState>& state) {
  auto router = std::make_shared<Router>();
  auto cfg = state->current_config();
  try {
    // Each set registers onto the same router in list order; a clash surfaces as
    // std::invalid_argument and is rethrown below.
    for (auto set : route_sets()) set(*router, state);
    if (cfg->metrics.enabled) register_metrics_route(*router, state, cfg->metrics.path);
    if (state->extensions)
      for (const auto& ext : state->extensions->extensions())
        if (auto extra = ext->routes(state)) router->merge(std::move(*extra));
  } catch (const std::invalid_argument& e) {
    throw ServerError::internal(std::string("invalid route table: ") + e.what());
  }
  return router;
}

std::shared_ptr<HttpService> build_http_service(const std::shared_ptr<AppState>& state) {
  auto cfg = state->current_config();
  auto svc = std::make_shared<HttpService>();
  svc->router = build_router(state);
  svc->cors = middleware::CorsPolicy::from_config(cfg->server.cors_origins, cfg->server.cors_allow_any);
  // The margin above the largest upload leaves room for the multipart framing, e.g. max_file_size
  // 10485760 gives 10551296, the HttpService default.
  svc->body_limit = cfg->uploads.max_file_size + 65536;
  svc->extensions = state->extensions;
  // hardware_concurrency can report 0; the max keeps at least one event loop.
  svc->io_threads = std::max(1u, std::thread::hardware_concurrency());
  // The lookup keeps the configuration fetched in this build rather than asking the state on each
  // request.
  svc->client_ip = [server_cfg = cfg](const Request& req) { return client_ip_string(server_cfg->server, req); };
  return svc;
}

}  // namespace tandemquill::server
