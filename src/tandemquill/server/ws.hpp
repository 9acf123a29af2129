// The collaboration socket GET /ws: the upgrade with its per-IP cap, and the connection that
// authenticates documents, subscribes them, routes their frames and cleans them up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tandemquill/server/http.hpp"
#include "tandemquill/server/ip_slot.hpp"
#include "tandemquill/sync/context.hpp"

namespace tandemquill::server {

inline constexpr std::size_t kWsMaxMessage = 2 * 1024 * 1024;
inline constexpr std::size_t kWsMaxFrame = 1024 * 1024;
inline constexpr std::size_t kPreAuthBufferLimit = 1024 * 1024;

// Timings a test may shorten.
struct WsTimings {
  std::chrono::milliseconds write_timeout{30000};     // a client that stops reading is dropped
  std::chrono::milliseconds lag_backoff{5000};        // between two full-state resyncs of a lagging reader
  std::optional<std::chrono::milliseconds> keepalive;  // overrides server.keepalive_interval_s
};

struct WsContext {
  std::shared_ptr<const sync::SyncServices> services;
  std::shared_ptr<WsIpConnections> ip_connections;
  WsTimings timings;
};

// The identity a connection establishes with its first Auth frame.
struct ConnectionAuth {
  std::string doc_name;      // canonical UUID text
  std::string doc_spelling;  // the name as the client wrote it
  std::string user_id;
  std::string role_claim;
  std::string subject;
  std::optional<std::string> token_id;
  std::int64_t token_expiry = 0;
  std::int64_t token_issued_at = 0;
  std::vector<std::string> buffered_frames;
};

// The credential of the first Auth frame.
struct AnonymousRequest {};
struct IdentityRequest {
  std::string public_key;
};
struct ProofRequest {
  std::string public_key, signature, challenge;
};
struct TokenRequest {
  std::string token;
};
using AuthRequest = std::variant<AnonymousRequest, IdentityRequest, ProofRequest, TokenRequest>;
AuthRequest parse_proof_frame(const std::string& credential);

// GET /ws: on_upgrade hooks, the per-IP cap (429), then 101 with the connection attached.
boost::asio::awaitable<Response> ws_upgrade_handler(const WsContext& ctx, Request& request);

// The whole life of one upgraded socket; returns when the connection is over.
boost::asio::awaitable<void> sync_connection_loop(std::unique_ptr<WebSocket> socket, WsContext ctx,
                                                  std::optional<std::string> bearer_token);

}  // namespace tandemquill::server
