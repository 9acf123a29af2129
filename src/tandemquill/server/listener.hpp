// The HTTP/1.1 listener: accepts TCP (optionally TLS) connections, runs every request through
// the layers in the route table's order (security headers, request id, 60 s timeout, CORS,
// on_request hooks, route matching with the body limit, metrics, handler), hands WebSocket
// upgrades to their handler, and drains gracefully on shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "tandemquill/middleware.hpp"
#include "tandemquill/server/http.hpp"

namespace tandemquill::extension {
class ExtensionManager;
}

namespace tandemquill::server {

struct HttpService {
  std::shared_ptr<const Router> router;
  middleware::CorsPolicy cors;
  std::size_t body_limit = 10485760 + 65536;
  std::shared_ptr<const extension::ExtensionManager> extensions;  // on_request hooks; may be null
  // The client address the per-IP limits key on (trusted proxies considered); default: the peer.
  std::function<std::optional<std::string>(const Request&)> client_ip;
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds header_timeout{30000};   // a slow client loses its connection
  std::chrono::milliseconds idle_timeout{75000};     // keep-alive wait for the next request
  // A request body (also on the routes without the request timeout) must keep arriving: a
  // gap longer than body_idle_timeout, or less than body_min_rate bytes/s on average once
  // the first body_idle_timeout has passed (0: no rate rule), ends the request with 408.
  std::chrono::milliseconds body_idle_timeout{30000};
  std::size_t body_min_rate = 500;
  std::size_t header_limit = 64 * 1024;
  // Connections are spread over this many event loops of the listener's own, one thread
  // each, which live until the listener is destroyed; 0: they run on the listener's
  // executor, a strand each.
  std::size_t io_threads = 0;
};

struct TlsFiles {
  std::string cert_path;
  std::string key_path;
};

class HttpListener {
 public:
  // Binds host:port (IPv4, IPv6 in brackets, or a host name resolved first). Throws
  // ServerError::io with the system's text when the address cannot be bound.
  static std::unique_ptr<HttpListener> bind(boost::asio::io_context& io, const std::string& address);
  // Accepts on `executor`; connections run there too or on the listener's own event loops
  // (HttpService::io_threads).
  static std::unique_ptr<HttpListener> bind(boost::asio::any_io_executor executor, const std::string& address);
  ~HttpListener();

  // The bound address, "ip:port".
  std::string local_address() const;
  std::uint16_t local_port() const;

  // Serves until shutdown() and returns once the connections are drained (TLS: at most 30 s,
  // then the rest are closed). With TLS files, fails with ServerError::internal("tls: failed
  // to load cert=… key=…: …") before serving anything when they cannot be used.
  boost::asio::awaitable<void> serve(HttpService service, std::optional<TlsFiles> tls);
  // Stops accepting and starts the drain; safe from any thread.
  void shutdown();

  // Number of HTTP connections currently open (WebSocket sessions excluded once upgraded).
  std::size_t open_connections() const;

  struct Impl;

 private:
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandemquill::server
