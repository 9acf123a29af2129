// Who is calling: the bearer-token extractors every REST handler declares, media-token
// authentication for upload downloads, and the client address behind trusted proxies.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "tandemquill/config.hpp"
#include "tandemquill/identity.hpp"
#include "tandemquill/permission.hpp"
#include "tandemquill/revocation.hpp"
#include "tandemquill/server/http.hpp"

namespace tandemquill {
struct AppState;
}
namespace tandemquill::config_store {
struct EffectiveConfig;
}

namespace tandemquill::server {

using identity::Claims;

// The configuration in force for the route that matched: the route's own when it has one,
// else the global one. Read at extraction, so a change shows in every later request.
struct RouteConfig {
  std::shared_ptr<const config::Config> config;

  static RouteConfig from_request(const AppState& state, const Request& request);
  static RouteConfig from_request(const config_store::EffectiveConfig& effective, const Request& request);
  const config::Config* operator->() const { return config.get(); }
};

// The services authentication uses: parts of the server state, which outlives every request.
struct AuthContext {
  identity::IdentityService& identity;
  revocation::RevocationCache& revoked;
  const permission::PermissionResolver& permissions;
};

// The text after "Bearer " of the first Authorization field; nothing for a missing or
// malformed value (bytes outside TAB and 32..126, another scheme).
std::optional<std::string> extract_bearer_token(const Headers& headers);

// A valid, non-media bearer token is required.
struct AuthUser {
  Claims claims;
  static boost::asio::awaitable<AuthUser> from_request(const AuthContext& ctx, const Request& request);
};

// As AuthUser, but any failure makes the caller anonymous.
struct MaybeAuthUser {
  std::optional<Claims> claims;
  static boost::asio::awaitable<MaybeAuthUser> from_request(const AuthContext& ctx, const Request& request);
};

// A token whose role claim is "service", or Admin or stronger on the root document.
struct AdminUser {
  Claims claims;
  static boost::asio::awaitable<AdminUser> from_request(const AuthContext& ctx, const Request& request);
};

// A token whose role claim is "service".
struct ServiceUser {
  Claims claims;
  static boost::asio::awaitable<ServiceUser> from_request(const AuthContext& ctx, const Request& request);
};

// Upload download: the Authorization header decides when present; otherwise `?token=`
// must be a media token bound to this upload.
boost::asio::awaitable<Claims> authenticate_media_request(const AuthContext& ctx, const Request& request,
                                                          std::optional<std::string> token_query,
                                                          std::string upload_id);

// The peer address, or behind a trusted proxy the forwarded address: the list is read
// from the right, trusted proxies skipped, and the first other address taken. `server`
// is the section in force (server.trusted_proxies, server.client_ip_header).
std::optional<boost::asio::ip::address> resolve_client_ip(const config::ServerConfig& server,
                                                          const Request& request);
std::optional<std::string> client_ip_string(const config::ServerConfig& server, const Request& request);

}  // namespace tandemquill::server
