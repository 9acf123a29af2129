// The request layers' rules: request ids, route labels for metrics, the timeout exemptions
// and the CORS policy. The listener applies them in the route table's layer order.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "tandemquill/server/http.hpp"

namespace tandemquill::metrics {
class Counter;
class Histogram;
}  // namespace tandemquill::metrics

namespace tandemquill::middleware {

inline constexpr std::string_view kRequestIdHeader = "x-request-id";

// The first x-request-id value when it is 1..64 bytes of visible ASCII; else a new UUID v4.
std::string request_id_from_headers(const server::Headers& headers);
// A random UUID v4 in lower-case hyphenated text.
std::string new_request_id();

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
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSecurityHeaders = {{
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"referrer-policy", "no-referrer"},
    {"x-permitted-cross-domain-policies", "none"},
}};
void set_security_headers(server::Response& resp);

// The request counter and latency histogram of one request, by method, route label and status.
void record_http_request(std::string_view method, std::string_view route, int status, double seconds);

// The same two series for one method on a route whose label never changes (no captures),
// resolved on first use so the request path does no lookups or label building.
class RouteMetrics {
 public:
  RouteMetrics(std::string method, std::string route) : method_(std::move(method)), route_(std::move(route)) {}
  void record(int status, double seconds);

 private:
  struct Slot {
    std::atomic<int> status{0};
    std::atomic<metrics::Counter*> counter{nullptr};
  };
  std::string method_;
  std::string route_;
  std::atomic<metrics::Histogram*> duration_{nullptr};
  std::array<Slot, 8> by_status_;  // the statuses a route answers with are few
};

}  // namespace tandemquill::middleware
