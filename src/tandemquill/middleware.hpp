// The request layers' rules: request ids, route labels for metrics, the timeout exemptions
// and the CORS policy. The listener applies them in the route table's layer order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/server/http.hpp"

namespace tandemquill::middleware {

inline constexpr std::string_view kRequestIdHeader = "x-request-id";

// The first x-request-id value when it is 1..64 bytes of visible ASCII; else a new UUID v4.
std::string request_id_from_headers(const server::Headers& headers);

// The path with id-like segments replaced by ":id", keeping metric labels bounded.
std::string normalize_route_label(std::string_view path);

// Requests that run without the 60-second limit: upgrades, sockets, uploads, long downloads.
bool timeout_exempt(const server::Request& req);

struct CorsPolicy {
  bool any_origin = true;
  std::vector<std::string> origins;  // exact-match list when !any_origin

  // Builds the policy from the configured list, dropping entries with control bytes, and logs
  // the start-up note for an empty list.
  static CorsPolicy from_config(const std::vector<std::string>& cors_origins, bool cors_allow_any);
  // Adds Access-Control-Allow-Origin (when allowed) and vary to a response.
  void apply(const server::Request& req, server::Response& resp) const;
  // The answer to an OPTIONS request.
  server::Response preflight(const server::Request& req) const;
};

// The four security headers every response carries, replacing any earlier value.
void set_security_headers(server::Response& resp);

}  // namespace tandemquill::middleware
