#include "tandemquill/middleware.hpp"

#include <cctype>

#include "tandemquill/log.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::middleware {

std::string request_id_from_headers(const server::Headers& headers) {
  if (auto v = headers.get(kRequestIdHeader); v && !v->empty() && v->size() <= 64) {
    bool visible = true;
    for (unsigned char c : *v) visible = visible && c >= 33 && c <= 126;
    if (visible) return std::string(*v);
  }
  return types::Uuid::v4().to_string();
}

namespace {

bool id_like(std::string_view s) {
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
  return req.headers.contains("upgrade") || p == "/ws" || p.ends_with("/signaling") ||
         p.find("/uploads") != std::string::npos || p == "/admin/backup/dump" || p == "/admin/audit/export";
}

CorsPolicy CorsPolicy::from_config(const std::vector<std::string>& cors_origins, bool cors_allow_any) {
  CorsPolicy p;
  if (!cors_origins.empty()) {
    p.any_origin = false;
    for (const auto& o : cors_origins) {
      bool ok = true;
      for (unsigned char c : o) ok = ok && !((c < 32 && c != 9) || c == 127);
      if (ok) p.origins.push_back(o);
    }
    return p;
  }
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
    for (const auto& o : origins)
      if (o == *origin) {
        resp.headers.set("access-control-allow-origin", o);
        break;
      }
  }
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
  resp.headers.set("x-content-type-options", "nosniff");
  resp.headers.set("x-frame-options", "DENY");
  resp.headers.set("referrer-policy", "no-referrer");
  resp.headers.set("x-permitted-cross-domain-policies", "none");
}

}  // namespace tandemquill::middleware
