/*
 * Derives and applies per-request values for the listener: a request id taken from x-request-id or
 * drawn as a fresh UUID v4, a metrics route label with id-like segments collapsed to ":id", the
 * timeout exemption test, and the CORS and security headers. Request metrics go through
 * record_http_request, which looks its series up on every call, or through RouteMetrics, which
 * caches the histogram and up to eight per-status counters in atomics after the first lookup. Both
 * return at once while no metrics recorder is installed.
 */
#include "tandemquill/middleware.hpp"

#include <cctype>
#include <cstring>

#include <sodium.h>

#include "tandemquill/log.hpp"
#include "tandemquill/metrics.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::middleware {

std::string request_id_from_headers(const server::Headers& headers) {
  // Empty values, values over 64 bytes, and values holding a space, control byte or non-ASCII byte
  // (outside 33..126) are replaced rather than trimmed.
  if (auto v = headers.get(kRequestIdHeader); v && !v->empty() && v->size() <= 64) {
    bool visible = true;
    for (unsigned char c : *v) visible = visible && c >= 33 && c <= 126;
    if (visible) return std::string(*v);
  }
  return new_request_id();
}

std::string new_request_id() {
  // Random bytes are drawn in batches: one system call per 64 ids instead of one per request.
  static const int init = sodium_init();
  (void)init;
  constexpr std::size_t kBatch = 64 * 16;
  thread_local std::array<std::uint8_t, kBatch> pool;
  // Starting at kBatch marks the pool empty, so each thread's first call fills it; 1024 bytes give
  // 64 ids of 16 bytes.
  thread_local std::size_t used = kBatch;
  if (used == kBatch) {
    randombytes_buf(pool.data(), pool.size());
    used = 0;
  }
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), pool.data() + used, b.size());
  // The bytes handed out are wiped from the pool so they do not stay in thread-local memory.
  sodium_memzero(pool.data() + used, b.size());
  used += b.size();
  // Sets the version nibble to 4 and the top variant bits to 10: byte 6 of 0xAB becomes 0x4B, byte
  // 8 of 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return types::Uuid(b).to_string();
}

namespace {

bool id_like(std::string_view s) {
  // Three shapes count as ids: 36 characters with '-' at index 8, eight or more hex digits or
  // hyphens (so a word like "deadbeef" too), or three or more decimal digits; "v1" or "12" stay as
  // they are.
  if (s.size() == 36 && s[8] == '-') return true;
  if (s.size() >= 8) {
    bool hex = true;
    for (char c : s) hex = hex && (std::isxdigit(static_cast<unsigned char>(c)) || c == '-');
    if (hex) return true;
  }
  if (s.size() >= 3) {
    bool digits = true;
    for (char c : s) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  return false;
}

}  // namespace

std::string normalize_route_label(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  // Splits on '/' keeping empty pieces, so leading, trailing and doubled slashes survive:
  // "/docs/123/edit" gives "", "docs", "123", "edit" and becomes "/docs/:id/edit".
  while (true) {
    auto slash = path.find('/', start);
    auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (start != 0) out += '/';
    if (!piece.empty() && id_like(piece))
      out += ":id";
    else
      out.append(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out.empty() ? "/" : out;
}

bool timeout_exempt(const server::Request& req) {
  const auto& p = req.path;
  // Any request with an upgrade header is exempt, as is any path containing "/uploads" anywhere,
  // not only as a prefix.
  return req.headers.contains("upgrade") || p == "/ws" || p.ends_with("/signaling") ||
         p.find("/uploads") != std::string::npos || p == "/admin/backup/dump" || p == "/admin/audit/export";
}

CorsPolicy CorsPolicy::from_config(const std::vector<std::string>& cors_origins, bool cors_allow_any) {
  CorsPolicy p;
  // A non-empty list always means an exact allowlist; if every entry is dropped, no origin gets an
  // allow-origin header.
  if (!cors_origins.empty()) {
    p.any_origin = false;
    for (const auto& o : cors_origins) {
      bool ok = true;
      // Rejects bytes below 32 other than tab, and 127.
      for (unsigned char c : o) ok = ok && !((c < 32 && c != 9) || c == 127);
      if (ok) p.origins.push_back(o);
    }
    return p;
  }
  // With an empty list any_origin stays true in both branches; the flag only picks the warning or
  // the info line.
  if (cors_allow_any)
    log::warn("tandemquill::server",
              "CORS: server.cors_allow_any = true and cors_origins is empty \u2014 every origin is allowed without "
              "credentials. Intended for public read-only deployments only.");
  else
    log::info("tandemquill::server", "CORS: empty allowlist on loopback bind \u2014 permitting any origin (dev mode).");
  return p;
}

void CorsPolicy::apply(const server::Request& req, server::Response& resp) const {
  if (any_origin) {
    resp.headers.set("access-control-allow-origin", "*");
  } else if (auto origin = req.headers.get("origin")) {
    // Exact byte comparison, so case and any trailing slash must match the configured entry.
    for (const auto& o : origins)
      if (o == *origin) {
        resp.headers.set("access-control-allow-origin", o);
        break;
      }
  }
  // Appended even when no origin matched, so caches keep responses for different origins apart.
  resp.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
}

server::Response CorsPolicy::preflight(const server::Request& req) const {
  auto resp = server::Response::empty(200);
  apply(req, resp);
  resp.headers.set("access-control-allow-methods", "GET,POST,DELETE,PATCH,OPTIONS");
  resp.headers.set("access-control-allow-headers", "authorization,content-type");
  return resp;
}

void set_security_headers(server::Response& resp) {
  for (const auto& [name, value] : kSecurityHeaders) resp.headers.set(name, std::string(value));
}

namespace {
constexpr std::string_view kRequestsTotal = "quil_http_requests_total";
constexpr std::string_view kRequestDuration = "quil_http_request_duration_seconds";
}  // namespace

void record_http_request(std::string_view method, std::string_view route, int status, double seconds) {
  // Checked first so no label text is built while the recorder is absent.
  if (!metrics::recorder_installed()) return;
  auto code = std::to_string(status);
  metrics::counter(kRequestsTotal, {{"method", method}, {"route", route}, {"status", code}}).increment();
  metrics::histogram(kRequestDuration, {{"method", method}, {"route", route}}).observe(seconds);
}

void RouteMetrics::record(int status, double seconds) {
  if (!metrics::recorder_installed()) return;
  // Two threads may both see null here; each then does the lookup and stores its result, which
  // only repeats work.
  auto* duration = duration_.load(std::memory_order_acquire);
  if (!duration) {
    duration = &metrics::histogram(kRequestDuration, {{"method", method_}, {"route", route_}});
    duration_.store(duration, std::memory_order_release);
  }
  metrics::Counter* counter = nullptr;
  // Slots are claimed from the front, so the scan stops at the first empty one (status 0).
  for (auto& slot : by_status_) {
    int s = slot.status.load(std::memory_order_acquire);
    if (s == status) {
      // A slot whose status is claimed but whose counter is not stored yet reads null here, and
      // the request falls back to the lookup below.
      counter = slot.counter.load(std::memory_order_acquire);
      break;
    }
    if (s == 0) break;
  }
  if (!counter) {
    auto code = std::to_string(status);
    counter = &metrics::counter(kRequestsTotal, {{"method", method_}, {"route", route_}, {"status", code}});
    // Claim a free slot; a full table only means this status keeps taking the lookup.
    for (auto& slot : by_status_) {
      int expected = 0;
      // Compare-and-swap lets one thread own each slot; if another already claimed this status,
      // expected comes back equal and no duplicate slot is made.
      if (slot.status.compare_exchange_strong(expected, status, std::memory_order_acq_rel)) {
        slot.counter.store(counter, std::memory_order_release);
        break;
      }
      if (expected == status) break;
    }
  }
  counter->increment();
  duration->observe(seconds);
}

}  // namespace tandemquill::middleware
