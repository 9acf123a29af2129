/*
 * Works out who is calling a REST endpoint and from which address. The bearer token is taken from
 * the Authorization header and validated through the identity service; AdminUser and ServiceUser
 * build on AuthUser and add one check each, while MaybeAuthUser swallows its failure. Media
 * downloads may instead use a query token bound to one upload, and resolve_client_ip walks
 * forwarded addresses back through the configured trusted proxies.
 */
#include "tandemquill/server/shared.hpp"

#include <algorithm>

#include "tandemquill/config_store.hpp"
#include "tandemquill/lib.hpp"

namespace tandemquill::server {

namespace asio = boost::asio;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts TAB and printable ASCII only; any other control byte or any byte above 126 rejects the
// whole value.
bool visible_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == 9 || (c >= 32 && c <= 126);
  });
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// One forwarded entry: brackets and a port removed.
std::optional<asio::ip::address> parse_forwarded_entry(std::string_view candidate) {
  while (!candidate.empty() && candidate.front() == '[') candidate.remove_prefix(1);
  if (auto close = candidate.find(']'); close != std::string_view::npos) candidate = candidate.substr(0, close);
  if (auto a = parse_ip(candidate)) return a;
  if (auto colon = candidate.rfind(':'); colon != std::string_view::npos) return parse_ip(candidate.substr(0, colon));
  return std::nullopt;
}

bool is_trusted(const std::vector<asio::ip::address>& trusted, const asio::ip::address& a) {
  return std::find(trusted.begin(), trusted.end(), a) != trusted.end();
}

bool media_scoped(const Claims& c) { return c.is_media_scoped(); }

}  // namespace

// Loads the current configuration snapshot on every call, then picks the section for the matched
// route pattern.
RouteConfig RouteConfig::from_request(const AppState& state, const Request& request) {
  return from_request(state.config.load(), request);
}

RouteConfig RouteConfig::from_request(const config_store::EffectiveConfig& effective, const Request& request) {
  return RouteConfig{effective.for_route(request.route_pattern)};
}

std::optional<std::string> extract_bearer_token(const Headers& headers) {
  auto value = headers.get("authorization");
  if (!value || value->empty() || !visible_value(*value)) return std::nullopt;
  // The scheme match is case-sensitive and needs exactly one space; the token is everything after
  // those seven characters, further spaces included.
  if (!value->starts_with("Bearer ")) return std::nullopt;
  return std::string(value->substr(7));
}

asio::awaitable<AuthUser> AuthUser::from_request(const AuthContext& ctx, const Request& request) {
  auto token = extract_bearer_token(request.headers);
  if (!token) throw ServerError::unauthenticated();
  auto claims = co_await identity::validate_token(ctx.identity, ctx.revoked, std::move(*token));
  // Media tokens are accepted only through authenticate_media_request().
  if (media_scoped(claims)) throw ServerError::auth_failed("media-scoped token is not valid for this endpoint");
  co_return AuthUser{std::move(claims)};
}

asio::awaitable<MaybeAuthUser> MaybeAuthUser::from_request(const AuthContext& ctx, const Request& request) {
  std::optional<Claims> claims;
  try {
    claims = (co_await AuthUser::from_request(ctx, request)).claims;
  } catch (const std::exception&) {
    // Any failure, a database error included, leaves the caller anonymous.
  }
  co_return MaybeAuthUser{std::move(claims)};
}

asio::awaitable<AdminUser> AdminUser::from_request(const AuthContext& ctx, const Request& request) {
  auto user = co_await AuthUser::from_request(ctx, request);
  // Admin status is decided by the permission resolver from the claims, not by the role claim
  // text.
  if (!co_await permission::is_admin(ctx.permissions, user.claims))
    throw ServerError::forbidden();
  co_return AdminUser{std::move(user.claims)};
}

asio::awaitable<ServiceUser> ServiceUser::from_request(const AuthContext& ctx, const Request& request) {
  auto user = co_await AuthUser::from_request(ctx, request);
  if (user.claims.role != "service") throw ServerError::forbidden();
  co_return ServiceUser{std::move(user.claims)};
}

asio::awaitable<Claims> authenticate_media_request(const AuthContext& ctx, const Request& request,
                                                   std::optional<std::string> token_query, std::string upload_id) {
  // A present bearer header decides alone: if it is invalid, this throws and the query token is
  // never tried.
  if (extract_bearer_token(request.headers)) co_return (co_await AuthUser::from_request(ctx, request)).claims;
  if (!token_query) throw ServerError::unauthenticated();
  auto claims = co_await identity::validate_token(ctx.identity, ctx.revoked, std::move(*token_query));
  if (!media_scoped(claims)) throw ServerError::auth_failed("query-string auth requires a media-scoped token");
  // The scope text after its first six characters must equal the upload id exactly.
  if (std::string_view(*claims.scope).substr(6) != upload_id)
    throw ServerError::auth_failed("media token is bound to a different upload");
  co_return claims;
}

// An unparseable peer address gives nothing, and unparseable trusted_proxies entries are ignored.
// A peer outside the trusted list is returned as is, without reading any header.
std::optional<asio::ip::address> resolve_client_ip(const config::ServerConfig& settings, const Request& request) {
  if (!request.peer_ip) return std::nullopt;
  auto peer_address = parse_ip(*request.peer_ip);
  if (!peer_address) return std::nullopt;
  const auto& peer = *peer_address;
  std::vector<asio::ip::address> trusted;
  trusted.reserve(settings.trusted_proxies.size());
  for (const auto& entry : settings.trusted_proxies)
    if (auto a = parse_ip(entry)) trusted.push_back(*a);
  if (!is_trusted(trusted, peer)) return peer;

  std::string name(settings.client_ip_header);
  std::transform(name.begin(), name.end(), name.begin(), lower);
  std::string_view value;
  // An invalid configured header name, or a value with control bytes, leaves the value empty,
  // which ends in the peer address.
  if (valid_header_name(name)) {
    if (auto v = request.headers.get(name); v && visible_value(*v)) value = *v;
  }

  // Only the hops our own proxies appended can be believed: walk from the right past
  // them and take the first address they did not vouch for.
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0;;) {
    auto comma = value.find(',', pos);
    auto piece = trim(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  std::optional<asio::ip::address> last_trusted;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    auto a = parse_forwarded_entry(*it);
    if (!a) break;
    if (!is_trusted(trusted, *a)) return a;
    last_trusted = a;
  }
  return last_trusted ? last_trusted : peer;
}

std::optional<std::string> client_ip_string(const config::ServerConfig& settings, const Request& request) {
  auto a = resolve_client_ip(settings, request);
  if (!a) return std::nullopt;
  return a->to_string();
}

}  // namespace tandemquill::server
